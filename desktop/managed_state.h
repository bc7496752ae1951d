#pragma once
// Shared objects that the shell keeps for the life of the program, found by
// their type: native commands ask for "the SalesState" without being handed
// it. Objects are registered from the main thread before the event loop
// starts and only looked up afterwards, so lookups need no lock.

#include <map>
#include <memory>
#include <typeindex>

namespace quorvex::desktop {

struct ManagedState {
  std::map<std::type_index, std::shared_ptr<void>> objects;
};

// Registers `object` under its type T. Each type is registered once: returns
// false, and keeps the first object, when a T is already registered.
template <class T>
bool manage(ManagedState& state, std::shared_ptr<T> object) {
  return state.objects.emplace(std::type_index(typeid(T)), std::move(object)).second;
}

// The object registered under T, or null when none is.
template <class T>
std::shared_ptr<T> managed(const ManagedState& state) {
  auto found = state.objects.find(std::type_index(typeid(T)));
  if (found == state.objects.end()) return nullptr;
  return std::static_pointer_cast<T>(found->second);
}

}  // namespace quorvex::desktop
