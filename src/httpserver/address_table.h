// State kept per client address (failed logins, failed token checks) in a table
// of bounded size: when it is full, the address touched least recently is
// forgotten. Not synchronised; its owner holds a lock. Internal to httpserver.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kestrune::httpserver {

template <class Entry>
class AddressTable {
 public:
  // A table of at most `capacity` (at least one) entries.
  explicit AddressTable(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  AddressTable(const AddressTable&) = delete;
  AddressTable& operator=(const AddressTable&) = delete;

  // The entry of `address`, made with Entry{} when missing (forgetting the least
  // recently touched one if the table is full), and now the most recently touched.
  Entry& touch(std::string_view address) {
    if (const auto it = index_.find(address); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    if (order_.size() == capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::string(address), Entry{});
    index_.emplace(order_.front().first, order_.begin());
    return order_.front().second;
  }

  // The entry of `address`, or nullptr; the order stays as it is.
  Entry* find(std::string_view address) {
    const auto it = index_.find(address);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Forgets `address`, if it is known.
  void erase(std::string_view address) {
    const auto it = index_.find(address);
    if (it == index_.end()) return;
    const auto node = it->second;
    index_.erase(it);
    order_.erase(node);
  }

  size_t size() const { return order_.size(); }

 private:
  using Order = std::list<std::pair<std::string, Entry>>;  // most recently touched first

  size_t capacity_;
  Order order_;
  // Keys view the strings of order_'s nodes, which never move.
  std::unordered_map<std::string_view, typename Order::iterator> index_;
};

}  // namespace kestrune::httpserver
