#include "runtime/stdin_reader.h"

#include <cerrno>

#include "model/text.h"
#include "protocol/detect_protocol.h"

namespace vesk {

void LineSplitter::feed(std::string_view bytes, const LineSink& sink) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      emit(bytes.substr(0, lf), sink);
    } else {
      partial_.append(bytes.substr(0, lf));
      emit(partial_, sink);
      partial_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
}

void LineSplitter::finish(const LineSink& sink) {
  if (partial_.empty()) return;
  // No LF ends this line, so a CR at its end is part of it.
  const std::string line = text::decodeLossy(partial_);
  partial_.clear();
  partial_.shrink_to_fit();
  sink(line);
}

void LineSplitter::emit(std::string_view raw, const LineSink& sink) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  sink(text::decodeLossy(raw));
}

void StdinReader::run() const {
  LineSplitter splitter;
  const LineSplitter::LineSink onLine = [this](std::string_view line) {
    if (DetectProtocol::isPoll(line)) poll();
  };
  char buffer[16384];
  for (;;) {
    int error = 0;
    const long n = read(buffer, sizeof buffer, &error);
    if (n < 0 && error == EINTR) continue;
    if (n <= 0) break;  // the end of input; a read error counts as one
    splitter.feed(std::string_view(buffer, static_cast<size_t>(n)), onLine);
  }
  splitter.finish(onLine);
  exitWhenIdle();
  sleep(kFallback);
  quickExit(0);
}

}  // namespace vesk
