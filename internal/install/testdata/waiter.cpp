// Stands in for an installed copy that is running while install replaces
// it: says it is up, waits until its input closes, then reads its own
// executable and prints its size, which shows whether the file it runs
// from was written over.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main() {
  std::cout << "waiting" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  std::ifstream self("/proc/self/exe", std::ios::binary);
  if (!self) return 1;
  const std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::cout << bytes.size() << std::endl;
  return 0;
}
