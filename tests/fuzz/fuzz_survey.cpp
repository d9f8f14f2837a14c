// The survey fed arbitrary script output: nothing is written past a field, and what it prints
// is the heading and letters of I to Z in order, each with one blank.
#include "../fake-konsole.h"
#include "laufwerke.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fake::reset();
  fake::script.assign(reinterpret_cast<const char*>(data), size);
  gibLwBstAusVB();
  const std::string heading = "Du kannst die folgenden Laufwerksbuchstaben nutzen: \n";
  if (fake::out.compare(0, heading.size(), heading) != 0) {
    std::abort();
  }
  std::string rest = fake::out.substr(heading.size());
  char last = 'H';
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    if (rest[i] <= last || rest[i] > 'Z' || i + 1 >= rest.size() || rest[i + 1] != ' ') {
      std::abort();
    }
    last = rest[i];
  }
  return 0;
}
