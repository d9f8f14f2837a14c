// The line editor fed arbitrary bytes under arbitrary settings. Beside its bounds: with ASCII
// input the screen its echo leaves always shows exactly the stored line, no Escape is stored
// from a terminal, and from a pipe the line is the bytes as they came.
#include "eingabe.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string render(const LineKeys& keys, const LineEdit& ed) {
  std::string out;
  for (int i = 0; i < ed.len; ++i) {
    unsigned char b = ed.text[i];
    if (keys.echoctl && (b < 32 || b == 127) && b != '\t') {
      out += '^';
      out += b == 127 ? '?' : static_cast<char>(b + '@');
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  unsigned bits = data[0];
  LineKeys keys = {data[1] == 0 ? -1 : data[1],
                   21,
                   23,
                   4,
                   (bits & 1) != 0,
                   (bits & 2) != 0,
                   (bits & 4) != 0,
                   (bits & 8) != 0,
                   (bits & 16) != 0,
                   (bits & 32) == 0};
  if (!keys.terminal) {
    keys = {-1, -1, -1, -1, true, false, false, false, false, false};
  }
  bool ascii = true;
  for (std::size_t i = 2; i < size; ++i) {
    ascii = ascii && data[i] < 0x80;
  }
  static LineEdit ed;
  ed = {};
  LineStep step = {};
  std::string shown;
  std::string typed;
  for (std::size_t i = 2; i < size && step.end == lineGoesOn; ++i) {
    int b = data[i] == 0xFF ? lineQuiet : data[i];
    // A pause gives the bytes of a sequence broken off back as typed: an eof among them counts.
    bool eofPending = b == lineQuiet &&
                      std::memchr(ed.seq, keys.eof, static_cast<std::size_t>(ed.seqLen)) != nullptr;
    lineByte(&keys, &ed, b, &step);
    if (ed.len < 0 || ed.len > lineMax || ed.seqLen < 0 ||
        ed.seqLen >= static_cast<int>(sizeof ed.seq) || step.echoLen < 0 ||
        step.echoLen > static_cast<int>(sizeof step.echo)) {
      std::abort();
    }
    if (step.end == inputEnded && ((b != keys.eof && !eofPending) || ed.len != 0)) {
      std::abort();
    }
    if (keys.terminal && std::memchr(ed.text, 27, static_cast<std::size_t>(ed.len)) != nullptr) {
      std::abort(); // a lone Escape clears the line: none is ever stored
    }
    for (int k = 0; k < step.echoLen; ++k) {
      if (step.echo[k] != '\b') {
        shown += step.echo[k];
      } else if (k + 2 < step.echoLen && step.echo[k + 1] == ' ' && step.echo[k + 2] == '\b' &&
                 !shown.empty()) {
        shown.pop_back(); // one column rubbed out
        k += 2;
      } else {
        std::abort(); // a backspace that rubs out nothing
      }
    }
    if (keys.terminal && ascii && step.end == lineGoesOn && ed.seqLen == 0 &&
        shown != render(keys, ed)) {
      std::abort(); // the screen and the line differ
    }
    if (step.end == lineGoesOn && b != lineQuiet) {
      typed += static_cast<char>(b);
    }
  }
  if (!keys.terminal && typed.size() <= static_cast<std::size_t>(lineMax) &&
      typed !=
          std::string(reinterpret_cast<const char*>(ed.text), static_cast<std::size_t>(ed.len))) {
    std::abort();
  }
  return 0;
}
