// The shell plugins' page-side calls live in chunks of their own and are loaded the first time a
// caller needs them, so the entry module stays small. Call these instead of importing the modules
// under plugins/ directly: a static import would pull the module back into the entry chunk.

export const loadOpener = () => import("./plugins/opener");
export const loadAutostart = () => import("./plugins/autostart");
export const loadOs = () => import("./plugins/os");
export const loadNotification = () => import("./plugins/notification");
export const loadHttp = () => import("./plugins/http");
