// Random scenario files for the fault campaign. One seed always gives the
// same scenario text, so a failing scenario is replayed from its seed alone.
#pragma once

#include <cstdint>
#include <string>

namespace campaign {

// Small deterministic generator (SplitMix64): the same numbers on every
// platform and standard library, unlike the distributions of <random>.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform in [0, n); n > 0.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  // Uniform in [low, high].
  uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }
  // True with `percent` % probability.
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  template <typename T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(static_cast<uint32_t>(N))];
  }

 private:
  uint64_t state_;
};

// A scenario file (JSON text) of simulated devices with faults and steps that
// plug, unplug, click and wait at random moments. Devices never lie in a way
// no updater could see through: a device whose check values pass a body it
// did not store never also comes back claiming the new firmware.
std::string GenerateScenario(uint64_t seed);

// A scenario for a command of kvr7-update (kvr7-sim --command): the scenario
// text and the command's arguments.
struct CommandScenario {
  std::string json;
  std::string arguments;
};
CommandScenario GenerateCommandScenario(uint64_t seed);

}  // namespace campaign
