// The scenario kvr7-sim runs with --demo, for a machine without a display:
// one WinUSB device of firmware 2.1.400 on board revision 6 is checked,
// updated and unplugged.
#pragma once

extern const char* const kDemoScenario;
