// Micro benchmarks of the work the shell does per page call and per served file, each beside the
// bare library call it wraps where there is one.
//
//   vonu_bench_micro [benchmark flags]     run the benchmarks
//   vonu_bench_micro --dump-largest FILE   write the stored (brotli) bytes of the page's largest
//                                          file, for comparing with the brotli command
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "vonu/shell/access/built_in.hpp"
#include "vonu/shell/assets/embedded.hpp"
#include "vonu/shell/assets/serving.hpp"
#include "vonu/url/url.hpp"
#include "vonu/url/url_pattern.hpp"

namespace {

namespace access = vonu::shell::access;
namespace assets = vonu::shell::assets;

const access::AccessAuthority& authority() {
    static const auto made = access::make_access_authority();
    return *made;
}

void lookup(benchmark::State& state, std::string_view command) {
    const auto& table = authority();
    const auto origin = access::CallOrigin::local();
    for (auto _ : state) {
        auto grants = table.lookup_grants(command, "main", "main", origin);
        benchmark::DoNotOptimize(grants);
    }
}

void BM_lookup_grants_allowed(benchmark::State& state) {
    lookup(state, "plugin:os|platform");
}
void BM_lookup_grants_refused(benchmark::State& state) {
    lookup(state, "plugin:os|hostname");
}
BENCHMARK(BM_lookup_grants_allowed);
BENCHMARK(BM_lookup_grants_refused);

void BM_url_pattern_match(benchmark::State& state) {
    auto pattern = vonu::url::UrlPattern::compile("https://*.example.com/agents/:id/chat{/*}?");
    if (!pattern) {
        state.SkipWithError("the pattern does not compile");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern->test("https://api.example.com/agents/agt_01H/chat/history"));
    }
}
BENCHMARK(BM_url_pattern_match);

void BM_url_parse(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed =
            vonu::url::parse("https://api.example.com:8443/v1/agents/agt_01H?limit=20&cursor=abc#top");
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_url_parse);

const assets::EmbeddedFile& largest_file() {
    const auto& files = assets::embedded_asset_table().files;
    return *std::ranges::max_element(files, {}, &assets::EmbeddedFile::plain_size);
}

// What the page server does for one request of the largest file.
void BM_serve_largest_file(benchmark::State& state) {
    const auto& table = assets::embedded_asset_table();
    const std::string path(largest_file().key);
    for (auto _ : state) {
        auto key = table.resolve_request_path(path);
        auto bytes = table.read_file(*key);
        benchmark::DoNotOptimize(assets::content_type_for(*key));
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_file().plain_size));
}
BENCHMARK(BM_serve_largest_file)->Unit(benchmark::kMicrosecond);

// The library's one-shot decoder on the same bytes, into a fresh buffer like the server's.
void BM_brotli_decompress_largest_file(benchmark::State& state) {
    const auto& file = largest_file();
    for (auto _ : state) {
        std::vector<std::uint8_t> out(file.plain_size);
        std::size_t size = out.size();
        benchmark::DoNotOptimize(
            BrotliDecoderDecompress(file.data.size(), file.data.data(), &size, out.data()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.plain_size));
}
BENCHMARK(BM_brotli_decompress_largest_file)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--dump-largest") {
        const auto& file = largest_file();
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data.data()),
                  static_cast<std::streamsize>(file.data.size()));
        std::printf("%.*s %zu %zu\n", static_cast<int>(file.key.size()), file.key.data(), file.data.size(),
                    file.plain_size);
        return out ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
