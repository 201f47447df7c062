// The process's relief for a descriptor shortage and its count of descriptors held by children
// (see descriptors.hpp).
#include "platform/descriptors.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace pellucor::platform {

namespace {

struct Reliefs {
  // Held while the reliefs run, so that one is never unregistered while it runs.
  std::mutex mutex;
  std::vector<const std::function<bool(std::size_t)>*> registered;
};

Reliefs& reliefs() {
  static Reliefs instance;
  return instance;
}

std::atomic<std::size_t> held_by_children{0};

}  // namespace

bool is_descriptor_shortage(int error_number) noexcept {
  return error_number == EMFILE || error_number == ENFILE;
}

DescriptorRelief::DescriptorRelief(std::function<bool(std::size_t)> relieve)
    : relieve_(std::move(relieve)) {
  auto& all = reliefs();
  std::lock_guard lock(all.mutex);
  all.registered.push_back(&relieve_);
}

DescriptorRelief::~DescriptorRelief() {
  auto& all = reliefs();
  std::lock_guard lock(all.mutex);
  std::erase(all.registered, &relieve_);
}

bool relieve_descriptor_shortage(std::size_t count) noexcept {
  auto& all = reliefs();
  std::lock_guard lock(all.mutex);
  bool freed = false;
  for (const auto* relieve : all.registered) freed = (*relieve)(count) || freed;
  return freed;
}

int open_descriptor(const char* path, int flags, mode_t mode) noexcept {
  return retry_after_descriptor_relief([&] { return ::open(path, flags, mode); }, -1);
}

DIR* open_directory(const char* path) noexcept {
  return retry_after_descriptor_relief([&] { return ::opendir(path); }, static_cast<DIR*>(nullptr));
}

ChildDescriptors::ChildDescriptors(std::size_t count) noexcept : count_(count) {
  held_by_children.fetch_add(count_, std::memory_order_relaxed);
}

ChildDescriptors::ChildDescriptors(ChildDescriptors&& other) noexcept
    : count_(std::exchange(other.count_, 0)) {}

ChildDescriptors& ChildDescriptors::operator=(ChildDescriptors&& other) noexcept {
  if (this != &other) {
    held_by_children.fetch_sub(count_, std::memory_order_relaxed);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

ChildDescriptors::~ChildDescriptors() {
  held_by_children.fetch_sub(count_, std::memory_order_relaxed);
}

std::size_t descriptors_held_by_children() noexcept {
  return held_by_children.load(std::memory_order_relaxed);
}

}  // namespace pellucor::platform
