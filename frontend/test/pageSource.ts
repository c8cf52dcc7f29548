import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const frontendRoot = join(dirname(fileURLToPath(import.meta.url)), "..");

export const indexHtml = readFileSync(join(frontendRoot, "index.html"), "utf8");
