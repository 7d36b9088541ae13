#include <iostream>

int main(int argc, char** argv) {
  std::cerr << "Korvel: the console is not built yet\n";
  return 1;
}
