#include "runtime/task_schedule.h"

#include <utility>

namespace vesk {

void TaskSchedule::add(Time due, Task task) {
  items_.emplace(Key{due, ++seq_}, Item{std::move(task), 0});
}

TaskSchedule::TimerId TaskSchedule::addTimer(Task handler) {
  const TimerId id = ++lastTimer_;
  timers_[id].handler = std::move(handler);
  return id;
}

void TaskSchedule::scheduleTimer(TimerId id, Time first, Time period) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  Timer& t = it->second;
  disarm(t);
  t.first = first;
  t.period = period;
  if (t.resumed) arm(id, t, first);
}

void TaskSchedule::resumeTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end() || it->second.resumed) return;
  Timer& t = it->second;
  t.resumed = true;
  if (t.first) arm(id, t, *t.first);
}

void TaskSchedule::removeTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  disarm(it->second);
  timers_.erase(it);
}

std::optional<TaskSchedule::Time> TaskSchedule::nextDue() const {
  if (items_.empty()) return std::nullopt;
  return items_.begin()->first.due;
}

Task TaskSchedule::takeDue(Time now) {
  if (items_.empty() || items_.begin()->first.due > now) return {};
  auto node = items_.extract(items_.begin());
  if (node.mapped().timer == 0) return std::move(node.mapped().task);

  const TimerId id = node.mapped().timer;
  Timer& t = timers_.at(id);
  t.armed.reset();
  if (t.period > Time::zero()) {
    Time next = node.key().due + t.period;
    if (next <= now) next += t.period * ((now - next) / t.period + 1);
    arm(id, t, next);
  }
  return t.handler;
}

std::vector<Task> TaskSchedule::drain() {
  std::vector<Task> tasks;
  for (auto& [key, item] : items_)
    if (item.timer == 0) tasks.push_back(std::move(item.task));
  items_.clear();
  for (auto& [id, timer] : timers_) timer.armed.reset();
  return tasks;
}

void TaskSchedule::arm(TimerId id, Timer& timer, Time due) {
  const Key key{due, ++seq_};
  items_.emplace(key, Item{{}, id});
  timer.armed = key;
}

void TaskSchedule::disarm(Timer& timer) {
  if (!timer.armed) return;
  items_.erase(*timer.armed);
  timer.armed.reset();
}

}  // namespace vesk
