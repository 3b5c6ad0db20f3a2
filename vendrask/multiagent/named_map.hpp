// An ordered mapping from text key to value, as the multi-agent modules use them: the
// agent registry of a network, the metadata registry, the results of a run.
//
//     NamedMap<int> counts{{"risco", 1}, {"preco", 2}};
//     counts.set("risco", 3);          // replaces in place: risco stays first
//     counts.emplace_back("novo", 4);  // same as set (a key is never listed twice)
//     if (const int* n = counts.find("preco")) ...
//
// Iteration yields std::pair<const std::string, V>-like items (`for (auto& [key, value] : m)`)
// in insertion order. Lookups are linear: these maps hold a handful of agents.
#pragma once

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::multiagent {

template <class V>
class NamedMap {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    NamedMap() = default;
    NamedMap(std::initializer_list<value_type> items) {
        for (const auto& item : items) set(item.first, item.second);
    }

    // The value under `key`, or nullptr.
    V* find(std::string_view key) {
        for (auto& item : items_)
            if (item.first == key) return &item.second;
        return nullptr;
    }
    const V* find(std::string_view key) const {
        for (const auto& item : items_)
            if (item.first == key) return &item.second;
        return nullptr;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // The value under `key`; core::KeyError (the key in quoted form) when absent.
    V& at(std::string_view key) {
        if (V* v = find(key)) return *v;
        throw core::KeyError(core::pytext::repr_text(key));
    }
    const V& at(std::string_view key) const {
        if (const V* v = find(key)) return *v;
        throw core::KeyError(core::pytext::repr_text(key));
    }

    // Stores `value` under `key`: in the key's place when it is there, at the end otherwise.
    V& set(std::string key, V value) {
        if (V* v = find(key)) {
            *v = std::move(value);
            return *v;
        }
        items_.emplace_back(std::move(key), std::move(value));
        return items_.back().second;
    }
    // Same as set(): the name reads naturally where a registry is filled in order.
    V& emplace_back(std::string key, V value) { return set(std::move(key), std::move(value)); }

    // The value under `key`, inserted default-constructed at the end when absent.
    V& operator[](std::string_view key) {
        if (V* v = find(key)) return *v;
        items_.emplace_back(std::string(key), V{});
        return items_.back().second;
    }

    // Removes the key; false when it was not there.
    bool erase(std::string_view key) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == key) {
                items_.erase(it);
                return true;
            }
        }
        return false;
    }
    void clear() { items_.clear(); }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(items_.size());
        for (const auto& item : items_) out.push_back(item.first);
        return out;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    // Same keys in the same order with equal values.
    friend bool operator==(const NamedMap& a, const NamedMap& b) { return a.items_ == b.items_; }

private:
    std::vector<value_type> items_;
};

}  // namespace vendrask::multiagent
