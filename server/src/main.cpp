// Entry point of both executables, pellucor-server and pellucor-ostrabine; the running file's
// name decides the windowed behaviour, nothing else differs.
#include <string>
#include <vector>

#include "serving/run_process.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return pellucor::serving::run_process(arguments);
}
