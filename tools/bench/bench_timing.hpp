// Wall-clock timing shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

inline double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of runs runs: the least disturbed by other work on the machine.
inline double best_of(int runs, const std::function<void()>& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(work));
    return best;
}

// The middle of the values: one disturbed run moves it less than a mean.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct TurnRates {
    double first = 0;   // round trips per second
    double second = 0;
};

// Two kinds of round trip timed in turns, so both see the same load on a shared machine; the
// first that fails ends the run. `state` is the benchmark's state, iterated once per pair.
template <class State, class First, class Second>
TurnRates rates_taking_turns(State& state, First first, Second second) {
    using Clock = std::chrono::steady_clock;
    Clock::duration first_time{};
    Clock::duration second_time{};
    long long count = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!first()) break;
        auto t1 = Clock::now();
        if (!second()) break;
        auto t2 = Clock::now();
        first_time += t1 - t0;
        second_time += t2 - t1;
        ++count;
    }
    auto rate = [&](Clock::duration time) {
        return time.count() > 0 ? static_cast<double>(count) / std::chrono::duration<double>(time).count() : 0.0;
    };
    return {rate(first_time), rate(second_time)};
}
