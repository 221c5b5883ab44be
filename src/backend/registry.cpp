/*
 * Keeps a process-wide, mutex-guarded list of backends ordered by priority, highest first, and
 * builds a backend on request. register_backend ignores an empty name, a null factory or a name
 * already present. make_backend copies the matching entries under the lock, then runs probes and
 * factories without it. An empty name auto-detects over all entries; any other name uses the
 * highest-priority entry whose name or alias matches.
 */
#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>

#include "norva_ocr/backend/backend.hpp"
#include "norva_ocr/log.hpp"

namespace norva_ocr::backend {
namespace {

// A list, so entries never move and the names handed out by available_backends stay valid.
struct Registry {
  std::mutex mu;
  std::list<BackendEntry> entries;
};

Registry& backend_registry() {
  // A function-local static is built on first use, and its initialisation is thread-safe, so
  // registering during static initialisation works.
  static Registry registry;
  return registry;
}

struct Candidate {
  std::string name;
  BackendFactory factory;
  BackendProbe probe;
};

bool matches(const BackendEntry& e, std::string_view name) {
  if (e.name == name) return true;
  return std::any_of(e.aliases.begin(), e.aliases.end(), [&](const std::string& a) { return a == name; });
}

std::unique_ptr<Backend> make_named(const Candidate& c, std::string_view requested) {
  std::unique_ptr<Backend> backend = c.factory();
  // A named backend whose factory returns null throws. Null from make_backend therefore means only
  // that no entry matched.
  if (backend) return backend;
  log::log_msg(log::kError,
               "Named backend is compiled in but its factory declined (no device found, or device init failed)",
               "backend", std::string_view(c.name));
  throw std::runtime_error("backend '" + std::string(requested) +
                           "' is compiled into this build but is not usable on this machine: its factory "
                           "found no device, or device initialisation failed. Pass a different --backend, "
                           "or omit it to auto-detect.");
}

std::unique_ptr<Backend> auto_detect(const std::vector<Candidate>& candidates) {
  // Auto-detection never throws: a probe or factory that does is logged and skipped.
  for (const Candidate& c : candidates) {
    const std::string_view name(c.name);
    // This records which stage threw, so the catch handlers can log the right message.
    bool probing = true;
    try {
      // A null probe skips straight to the factory.
      if (c.probe != nullptr && !c.probe()) {
        log::log_msg(log::kInfo, "Backend declined auto-detect (no device), trying next", "backend", name);
        continue;
      }
      probing = false;
      if (std::unique_ptr<Backend> backend = c.factory()) return backend;
      log::log_msg(log::kInfo, "Backend not usable here (factory returned null), trying next", "backend", name);
    } catch (const std::exception& e) {
      log::log_msg(log::kWarn,
                   probing ? "Backend probe failed during auto-detect, trying next"
                           : "Backend factory failed during auto-detect, trying next",
                   "backend", name, "error", e.what());
    } catch (...) {
      log::log_msg(log::kWarn,
                   probing ? "Backend probe failed during auto-detect with a non-std exception, trying next"
                           : "Backend factory failed during auto-detect with a non-std exception, trying next",
                   "backend", name);
    }
  }
  log::log_msg(log::kWarn, "Auto-detect produced no usable backend", "candidates",
               static_cast<int32_t>(candidates.size()));
  return nullptr;
}

}  // namespace

void register_backend(std::string_view name, std::initializer_list<std::string_view> aliases, int priority,
                      BackendFactory factory, BackendProbe probe) {
  if (name.empty() || factory == nullptr) return;
  Registry& r = backend_registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // A repeated name is ignored silently. Aliases are not checked against other entries.
  for (const BackendEntry& e : r.entries)
    if (e.name == name) return;
  BackendEntry entry{std::string(name), {}, priority, factory, probe};
  for (std::string_view a : aliases) entry.aliases.emplace_back(a);
  auto pos = std::find_if(r.entries.begin(), r.entries.end(),
                          [&](const BackendEntry& e) { return e.priority < priority; });
  r.entries.insert(pos, std::move(entry));
}

std::unique_ptr<Backend> make_backend(std::string_view name) {
  std::vector<Candidate> candidates;
  {
    Registry& r = backend_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // Only copies are taken under the lock, so probes and factories run while the lock is not
    // held.
    for (const BackendEntry& e : r.entries)
      if (name.empty() || matches(e, name)) candidates.push_back({e.name, e.factory, e.probe});
  }
  if (name.empty()) return auto_detect(candidates);
  if (candidates.empty()) return nullptr;
  // front() is the highest-priority entry among those that match.
  return make_named(candidates.front(), name);
}

std::vector<std::string_view> available_backends() {
  Registry& r = backend_registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string_view> names;
  // These views point into list nodes, which do not move when other entries are inserted.
  for (const BackendEntry& e : r.entries) names.emplace_back(e.name);
  return names;
}

}  // namespace norva_ocr::backend
