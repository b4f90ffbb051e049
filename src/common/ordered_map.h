// Small insertion-ordered containers for per-user state: rewriting a key keeps its place.
// Rooms hold a handful of users, so a vector beats any hashing here.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace talvoro {

// Keys need only `==`, and each lookup scans from the front. Entries sit in a vector, so an
// insertion may move them all: a pointer from `get`, a reference from `operator[]` or an iterator
// must not be kept across one.
template <typename Key, typename Value>
class OrderedMap {
public:
    using Entry = std::pair<Key, Value>;

    [[nodiscard]] bool contains(const Key& key) const { return find(key) != m_entries.end(); }
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    [[nodiscard]] bool empty() const { return m_entries.empty(); }

    // The stored value, or nullptr.
    [[nodiscard]] Value* get(const Key& key) {
        // Looks without inserting, unlike `operator[]`, so a null result leaves the map as it was.
        auto it = find(key);
        return it == m_entries.end() ? nullptr : &it->second;
    }
    [[nodiscard]] const Value* get(const Key& key) const {
        auto it = find(key);
        return it == m_entries.end() ? nullptr : &it->second;
    }

    Value& operator[](const Key& key) {
        auto it = find(key);
        if (it != m_entries.end()) {
            return it->second;
        }
        // A missing key is appended with a value-initialized `Value`, so merely reading through
        // `[]` grows the map.
        return m_entries.emplace_back(key, Value{}).second;
    }

    // Setting a=1, b=2, a=3 iterates as a=3, b=2; removing a before setting it again would put it
    // last.
    void set(const Key& key, Value value) { (*this)[key] = std::move(value); }

    bool remove(const Key& key) {
        auto it = find(key);
        if (it == m_entries.end()) {
            return false;
        }
        // Later entries shift down one place, keeping their order.
        m_entries.erase(it);
        return true;
    }

    void clear() { m_entries.clear(); }

    // A copy, so a caller can walk it while removing entries from the map.
    [[nodiscard]] std::vector<Key> keys() const {
        std::vector<Key> result;
        result.reserve(m_entries.size());
        for (const auto& entry : m_entries) {
            result.push_back(entry.first);
        }
        return result;
    }

    // Keys are mutable here, unlike those of std::map; changing one could create a duplicate that
    // lookups never reach.
    auto begin() { return m_entries.begin(); }
    auto end() { return m_entries.end(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }

private:
    auto find(const Key& key) {
        return std::find_if(m_entries.begin(), m_entries.end(),
                            [&](const Entry& e) { return e.first == key; });
    }
    auto find(const Key& key) const {
        return std::find_if(m_entries.begin(), m_entries.end(),
                            [&](const Entry& e) { return e.first == key; });
    }

    std::vector<Entry> m_entries;
};

template <typename Key>
class OrderedSet {
public:
    [[nodiscard]] bool contains(const Key& key) const {
        return std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end();
    }
    [[nodiscard]] std::size_t size() const { return m_keys.size(); }
    [[nodiscard]] bool empty() const { return m_keys.empty(); }

    // Adding a, b, a leaves a, b: a repeat neither duplicates nor moves the key.
    void add(const Key& key) {
        if (!contains(key)) {
            m_keys.push_back(key);
        }
    }
    bool remove(const Key& key) {
        auto it = std::find(m_keys.begin(), m_keys.end(), key);
        if (it == m_keys.end()) {
            return false;
        }
        m_keys.erase(it);
        return true;
    }
    void clear() { m_keys.clear(); }

    // Iteration is const only, so keys stay unique.
    auto begin() const { return m_keys.begin(); }
    auto end() const { return m_keys.end(); }

private:
    std::vector<Key> m_keys;
};

}  // namespace talvoro
