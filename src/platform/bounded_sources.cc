#include "platform/bounded_sources.h"

#include <utility>

namespace vesk {
namespace {

// What `call` returns when it returns within the worker's bound. The result
// is written into a slot the call owns, since a late call writes it after
// nobody waits any more.
template <class T, class Call>
std::optional<T> bounded(BoundedWorker& worker, Call call) {
  auto slot = std::make_shared<std::optional<T>>();
  const BoundedWorker::Outcome outcome =
      worker.run([slot, call = std::move(call)]() mutable { *slot = call(); });
  if (outcome != BoundedWorker::Outcome::done) return std::nullopt;
  return std::move(*slot);
}

// A late call saw nothing: its empty microphone list says "cannot tell".
// A late window reading says so already, by having no list.
void markUnseen(MicReading& reading) { reading.whole = false; }
void markUnseen(WindowReading&) {}

// What `read` returns, or an empty reading with the late report.
template <class R, class Read>
R readingOrLate(BoundedWorker& worker, const Report& late, Read read) {
  if (std::optional<R> reading = bounded<R>(worker, std::move(read))) return std::move(*reading);
  R empty;
  empty.errors.push_back(late);
  markUnseen(empty);
  return empty;
}

}  // namespace

BoundedMicSource::BoundedMicSource(std::shared_ptr<MicSource> source, BoundedOptions options)
    : source_(std::move(source)),
      late_(std::move(options.late)),
      worker_(options.bound, std::move(options.atStart), std::move(options.wait)) {}

std::vector<Report> BoundedMicSource::watch(std::function<void()> changed) {
  std::optional<std::vector<Report>> reports = bounded<std::vector<Report>>(
      worker_, [source = source_, changed = std::move(changed)] { return source->watch(changed); });
  if (!reports) return {late_};
  return std::move(*reports);
}

MicReading BoundedMicSource::read() {
  return readingOrLate<MicReading>(worker_, late_, [source = source_] { return source->read(); });
}

BoundedWindowSource::BoundedWindowSource(std::shared_ptr<WindowSource> source,
                                         BoundedOptions options)
    : source_(std::move(source)),
      late_(std::move(options.late)),
      worker_(options.bound, std::move(options.atStart), std::move(options.wait)) {}

void BoundedWindowSource::watch(std::function<void()> changed) {
  bounded<bool>(worker_, [source = source_, changed = std::move(changed)] {
    source->watch(changed);
    return true;
  });
}

WindowReading BoundedWindowSource::read() {
  return readingOrLate<WindowReading>(worker_, late_,
                                      [source = source_] { return source->read(); });
}

std::optional<std::string> BoundedWindowSource::bundleId(int32_t pid) {
  std::optional<std::optional<std::string>> id = bounded<std::optional<std::string>>(
      worker_, [source = source_, pid] { return source->bundleId(pid); });
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace vesk
