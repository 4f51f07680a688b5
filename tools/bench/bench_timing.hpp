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

// Two kinds of round trip timed in turns, one pair at a time, so both see the same load on a
// shared machine.
class TurnTimer {
  public:
    // false when either round trip failed; the pair then does not count.
    template <class First, class Second>
    bool pair(First& first, Second& second) {
        auto t0 = Clock::now();
        if (!first()) return false;
        auto t1 = Clock::now();
        if (!second()) return false;
        auto t2 = Clock::now();
        first_time_ += t1 - t0;
        second_time_ += t2 - t1;
        ++count_;
        return true;
    }

    TurnRates rates() const { return {rate(first_time_), rate(second_time_)}; }

  private:
    using Clock = std::chrono::steady_clock;
    double rate(Clock::duration time) const {
        return time.count() > 0 ? static_cast<double>(count_) / std::chrono::duration<double>(time).count() : 0.0;
    }
    Clock::duration first_time_{};
    Clock::duration second_time_{};
    long long count_ = 0;
};

// Pairs while the benchmark's state runs; the first failure ends the run.
template <class State, class First, class Second>
TurnRates rates_taking_turns(State& state, First first, Second second) {
    TurnTimer timer;
    for (auto _ : state) {
        if (!timer.pair(first, second)) break;
    }
    return timer.rates();
}

// Pairs for `length` of wall-clock time; the first failure ends the run.
template <class First, class Second>
TurnRates rates_taking_turns_for(std::chrono::steady_clock::duration length, First first, Second second) {
    TurnTimer timer;
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
        if (!timer.pair(first, second)) break;
    }
    return timer.rates();
}
