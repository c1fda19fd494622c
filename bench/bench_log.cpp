// The cost of a log call: below the filter it must be a level comparison and nothing else.
#include <benchmark/benchmark.h>

#include "base/log.hpp"

namespace {

// Times a debug call that the "info" filter drops against an info call that passes it, both
// through one subscriber whose added layer only keeps the message from being optimised away.
class NullLayer final : public kestu::log::Layer {
  public:
    void on_record(const kestu::log::Record& record) override {
        benchmark::DoNotOptimize(record.message.data());
    }
};

void install_once() {
    // The static initialiser runs once per process, so both benchmarks, and repeated calls of
    // either, share a single install.
    static const bool installed = [] {
        auto filter = kestu::log::Filter::parse("info").value();
        // Console output goes to /dev/null, which keeps terminal speed out of the figures.
        std::FILE* null_out = std::fopen("/dev/null", "w");
        auto subscriber = std::make_shared<kestu::log::Subscriber>(
            std::move(filter), kestu::log::ConsoleOptions{.color = false, .out = null_out});
        subscriber->add_layer(std::make_shared<NullLayer>());
        return kestu::log::install(subscriber).has_value();
    }();
    if (!installed) {
        std::abort();
    }
}

void BM_DisabledRecord(benchmark::State& state) {
    install_once();
    int value = 42;
    for (auto _ : state) {
        KLOG_DEBUG("kestu_engine::engine", "position {}", value);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DisabledRecord);

void BM_EnabledRecordWithFields(benchmark::State& state) {
    install_once();
    int value = 42;
    for (auto _ : state) {
        // Info meets the filter's level, so each iteration also pays for two fields and the
        // formatted message.
        KLOG_INFO("kestu_engine::engine",
                  kestu::log::Fields{kestu::log::str("path", "/music/a.flac"),
                                     kestu::log::val("frames", value)},
                  "position {}", value);
    }
}
BENCHMARK(BM_EnabledRecordWithFields);

}  // namespace
