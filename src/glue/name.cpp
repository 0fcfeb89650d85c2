/*
 * Maps the address of a string literal to its interned Python str, so a repeated lookup costs a
 * hash and a short probe. A miss interns the text, grows the table if needed, then stores the
 * entry; entries are not removed, and their references are not given back.
 */
#include "name.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ref.hpp"

namespace glue {

PyObject* intern(const char* text) {
  PyObject* o = PyUnicode_InternFromString(text);
  if (!o) throw_current();
  return o;  // kept for the life of the process
}

namespace {

// Open addressing on the literal's address. Only touched with the GIL held.
struct Table {
  struct Slot {
    const char* key;
    PyObject* value;
  };
  std::unique_ptr<Slot[]> slots;
  size_t mask = 0;
  size_t used = 0;

  // Equal text at two addresses takes two slots, both holding the same interned str.
  static size_t hash(const char* key) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull);
  }
  Slot* find(const char* key) {
    // Ends only because grow() leaves empty slots; must not run while slots is null.
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask)
      if (slots[i].key == key || !slots[i].key) return &slots[i];
  }
  void grow() {
    // Sizes stay powers of two, so mask works as the modulus: 1024 slots give mask 1023, then 2048
    // give 2047.
    size_t size = mask ? (mask + 1) * 2 : 1024;
    std::unique_ptr<Slot[]> old = std::exchange(slots, std::make_unique<Slot[]>(size));
    size_t old_size = mask ? mask + 1 : 0;
    mask = size - 1;
    for (size_t i = 0; i < old_size; ++i)
      if (old[i].key) *find(old[i].key) = old[i];
  }
};
Table names;

}  // namespace

PyObject* Name::get() const {
  if (names.mask) {
    Table::Slot* s = names.find(text_);
    if (s->key) return s->value;
  }
  // Interning comes first, so a failure throws with the table unchanged.
  PyObject* value = intern(text_);
  // Keeps the table at most half full: with mask 1023, the 512th entry gives 1024 > 1023 and
  // doubles it. With mask 0 the first entry allocates it.
  if (2 * (names.used + 1) > names.mask) names.grow();
  *names.find(text_) = {text_, value};
  ++names.used;
  return value;
}

}  // namespace glue
