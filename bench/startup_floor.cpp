// The start-up floor: a C++ program that writes one line with iostream and
// ends (libstdc++ loaded and initialised), the least any of the project's
// programs costs to start on the machine at hand.
#include <iostream>

int main() {
  std::cout << "floor\n";
  return 0;
}
