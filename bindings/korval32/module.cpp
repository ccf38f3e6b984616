// tallyra._korval32: the Python face of the native provenance core. This file converts
// arguments, checks them, calls the core and maps its errors; the algorithms live in the core.
#include <Python.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodelog.hpp"
#include "pyarg.hpp"
#include "tracker.hpp"

namespace {

using pyarg::Ref;
using pyarg::Where;
using pyarg::guarded;
using korval::PairId;

// ---- the tracker object --------------------------------------------------------------------

struct TrackerObject {
  // PyObject_HEAD comes first, so a PyObject* to this object can be reinterpreted as a
  // TrackerObject*, which is what as_tracker relies on.
  PyObject_HEAD
  korval::Tracker* tracker;
  // Both pointers are owned by the object and deleted in tracker_dealloc. They are null from
  // allocation until tracker_new constructs them. Calls into the tracker take a shared or
  // exclusive borrow of this flag around their work.
  korval::BorrowFlag* borrow;
};

// Set by create_module only after the whole module has been built, and null before that.
// to_tracker checks arguments against it, and it is process-wide, which is why init_module admits
// only the main interpreter.
PyTypeObject* tracker_type = nullptr;

// This is an unchecked cast. Callers pass either the self of a tracker method, which CPython
// guarantees to be this type, or an object that to_tracker has already checked.
TrackerObject* as_tracker(PyObject* self) { return reinterpret_cast<TrackerObject*>(self); }

// PyObject_TypeCheck also accepts subtypes. The spec leaves out Py_TPFLAGS_BASETYPE, so Python
// code cannot make any. On failure it sets a TypeError that names the argument through w, and out
// is left untouched.
bool to_tracker(PyObject* obj, const Where& w, TrackerObject*& out) {
  const int ok = PyObject_TypeCheck(obj, tracker_type);
  if (!ok) {
    pyarg::type_error(w.text() + " must be NativeProvenanceTracker, not " + pyarg::type_name(obj));
    return false;
  }
  out = as_tracker(obj);
  return true;
}

// Any positional or keyword argument is refused. An empty kwargs dict counts as none, so
// NativeProvenanceTracker(**{}) is accepted.
PyObject* tracker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "NativeProvenanceTracker() takes no arguments");
    return nullptr;
  }
  // The allocator is read from the type's slot, because the type is a heap type built from
  // tracker_spec and a subtype's slot could differ.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref self(alloc(type, 0));
  if (!self) return nullptr;
  TrackerObject* t = as_tracker(self.get());
  // Both pointers are nulled before anything can throw. If either new below throws, dropping self
  // runs tracker_dealloc, and deleting a null pointer does nothing.
  t->tracker = nullptr;
  t->borrow = nullptr;
  // guarded runs the two allocations. If one throws, self.release() is never reached and the
  // half-built object is dropped by its Ref.
  return guarded([&]() -> PyObject* {
    t->tracker = new korval::Tracker();
    t->borrow = new korval::BorrowFlag();
    return self.release();
  });
}

// Instances of a heap type hold a reference to their type. The memory is therefore freed through
// the type's own tp_free slot before that reference is dropped.
void tracker_dealloc(PyObject* self) {
  TrackerObject* t = as_tracker(self);
  delete t->tracker;
  delete t->borrow;
  // The type is read before free_fn runs, because self's memory, which holds the type pointer, is
  // gone afterwards.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---- conversions of results ----------------------------------------------------------------

PyObject* word_object(std::uint32_t w) { return PyLong_FromUnsignedLong(w); }

// Returns a new reference to True or False.
PyObject* bool_object(bool b) { return PyBool_FromLong(b ? 1 : 0); }

// Builds a new (table, column) tuple of str. If either conversion fails, the Refs drop whatever
// was made and null is returned with the error set. PyTuple_Pack takes its own references, so the
// Refs release theirs on return.
PyObject* name_tuple(const korval::PairName& n) {
  Ref table(pyarg::from_text(n.table));
  if (!table) return nullptr;
  Ref column(pyarg::from_text(n.column));
  if (!column) return nullptr;
  return PyTuple_Pack(2, table.get(), column.get());
}

// PyList_New fills the list with null slots, which list deallocation tolerates. An early return
// therefore drops a partly filled list through its Ref. For example, ids {3, 7} give [3, 7].
PyObject* id_list(const PairId* ids, std::size_t n) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* v = PyLong_FromLong(ids[i]);
    if (!v) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// A list of (table, column) tuples; `cache` reuses one tuple per pair across a batch.
PyObject* names_list(const std::vector<const korval::PairName*>& names,
                     std::unordered_map<const korval::PairName*, Ref>* cache) {
  // With a cache, the tuple for a PairName pointer is made once and reused. For example, names [A,
  // B, A] build two tuples, and items 0 and 2 are the same object. Without a cache, each item is a
  // fresh tuple.
  Ref list(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* tuple = nullptr;
    if (cache) {
      auto it = cache->find(names[i]);
      if (it == cache->end()) {
        Ref made(name_tuple(*names[i]));
        if (!made) return nullptr;
        // The cache keeps the new tuple's reference for as long as the batch lasts. It is keyed by
        // pointer identity, which holds because names are never moved.
        it = cache->emplace(names[i], std::move(made)).first;
      }
      tuple = it->second.get();
      // PyList_SetItem steals a reference while the cache keeps its own, so one more is taken for
      // the list.
      Py_INCREF(tuple);
    } else {
      tuple = name_tuple(*names[i]);
      if (!tuple) return nullptr;
    }
    // This steals tuple. On the uncached path the reference from name_tuple passes straight to the
    // list.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
  }
  return list.release();
}

// ---- methods ---------------------------------------------------------------------------------

enum class Access { Shared, Exclusive };

// Runs `work` on the tracker under a borrow of the given kind, gives the borrow back, and only
// then turns the result into a Python object with `box`: no Python code (a finalizer run by the
// garbage collector, say) ever runs while the tracker is borrowed.
template <Access kind, class Work, class Box>
PyObject* on_tracker(PyObject* self, Work work, Box box) {
  // The borrow kind is fixed at compile time. work and box are invoked by reference inside the
  // single guarded call.
  TrackerObject* t = as_tracker(self);
  return guarded([&]() -> PyObject* {
    // The lambda runs immediately and exists to scope the borrow. The borrow guard is destroyed
    // when it returns, so result is a plain value held with no borrow outstanding.
    auto result = [&] {
      // Both arms of the conditional must yield the same guard type. The guard lives only until
      // work returns or throws.
      const auto borrow = kind == Access::Shared ? t->borrow->shared() : t->borrow->exclusive();
      return work(*t->tracker);
    }();
    // box runs after the borrow is given back, so any Python code it triggers cannot find the
    // tracker borrowed. Its null-with-error result passes through unchanged.
    return box(result);
  });
}

// Work lambdas that return nothing produce a dummy true with the comma operator, because
// on_tracker needs a value to hand to box. This box ignores it and returns None.
PyObject* none_object(bool) { Py_RETURN_NONE; }

// Converts a pair id to a Python int. It serves as the box for register's result and for get_id's
// found value.
PyObject* small_int_object(PairId id) { return PyLong_FromLong(id); }

// These are the parameters of a METH_FASTCALL | METH_KEYWORDS function. args holds the positional
// values followed by the keyword values, and kwnames is the tuple naming the keyword ones, or
// null.
#define FASTCALL_ARGS PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

// Each table gives a function's parameter names in positional order. pyarg::parse places the
// argument for name i in a[i].
constexpr const char* kTableColumnProtected[] = {"table", "column", "protected"};
constexpr const char* kTableColumnsProtected[] = {"table", "columns", "protected"};
constexpr const char* kPairId[] = {"pair_id"};
constexpr const char* kTableColumn[] = {"table", "column"};
constexpr const char* kTable[] = {"table"};
constexpr const char* kEncode[] = {"pairs", "entity", "chain", "taint", "depth"};
constexpr const char* kProv[] = {"prov"};
constexpr const char* kCombine[] = {"prov_a", "prov_b", "op"};
constexpr const char* kProvOp[] = {"prov", "op"};
constexpr const char* kProvPairId[] = {"prov", "pair_id"};

PyObject* t_register(FASTCALL_ARGS) {
  // The two counts are the parameter total and the number required. Here all three arguments must
  // be given.
  static constexpr pyarg::Params p{"register", kTableColumnProtected, 3, 3};
  PyObject* a[3];
  std::string table, column;
  bool protect = false;
  // The conversions run in argument order and stop at the first failure. The error raised
  // therefore names the earliest bad argument, and no later one is converted.
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_text(a[0], {p.fn, "table"}, table) ||
      !pyarg::to_text(a[1], {p.fn, "column"}, column) ||
      !pyarg::to_flag(a[2], {p.fn, "protected"}, protect)) {
    return nullptr;
  }
  // An exclusive borrow is taken because registering changes the pair registry. The new pair id is
  // returned as an int.
  return on_tracker<Access::Exclusive>(
      self, [&](korval::Tracker& tr) { return tr.register_pair(table, column, protect); },
      small_int_object);
}

// Registers every column of a table in one exclusive borrow and returns the ids as a list, in the
// order register_table gives them.
PyObject* t_register_table(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"register_table", kTableColumnsProtected, 3, 3};
  PyObject* a[3];
  std::string table;
  std::vector<std::string> columns;
  bool protect = false;
  // columns must be a sequence whose items each convert with to_text. The error names the item's
  // type as "str".
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_text(a[0], {p.fn, "table"}, table) ||
      !pyarg::to_vector<std::string>(a[1], {p.fn, "columns"}, "str", pyarg::to_text, columns) ||
      !pyarg::to_flag(a[2], {p.fn, "protected"}, protect)) {
    return nullptr;
  }
  return on_tracker<Access::Exclusive>(
      self, [&](korval::Tracker& tr) { return tr.register_table(table, columns, protect); },
      [](const std::vector<PairId>& ids) { return id_list(ids.data(), ids.size()); });
}

// pair_id is converted with to_u16, so a value outside the unsigned 16-bit range fails before the
// tracker is touched. An id that is in range but unknown gives None.
PyObject* t_get_name(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"get_name", kPairId, 1, 1};
  PyObject* a[1];
  std::uint16_t id = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u16(a[0], {p.fn, "pair_id"}, id)) {
    return nullptr;
  }
  // Names are never moved or removed, so the pointer outlives the borrow.
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.name_of(id); },
      [](const korval::PairName* name) { return name ? name_tuple(*name) : Py_NewRef(Py_None); });
}

// Returns None when get_id finds no such (table, column), and the pair id as an int otherwise.
PyObject* t_get_id(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"get_id", kTableColumn, 2, 2};
  PyObject* a[2];
  std::string table, column;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_text(a[0], {p.fn, "table"}, table) ||
      !pyarg::to_text(a[1], {p.fn, "column"}, column)) {
    return nullptr;
  }
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.get_id(table, column); },
      [](std::optional<PairId> id) { return id ? small_int_object(*id) : Py_NewRef(Py_None); });
}

// This changes protection marks, so it takes an exclusive borrow, and it returns None.
PyObject* t_mark_table_protected(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"mark_table_protected", kTable, 1, 1};
  PyObject* a[1];
  std::string table;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_text(a[0], {p.fn, "table"}, table)) {
    return nullptr;
  }
  return on_tracker<Access::Exclusive>(
      self, [&](korval::Tracker& tr) { return tr.mark_table_protected(table), true; },
      none_object);
}

PyObject* t_is_protected(FASTCALL_ARGS) {
  // Of the two parameters only table is required. parse leaves a[1] null when column is not
  // passed.
  static constexpr pyarg::Params p{"is_protected", kTableColumn, 2, 1};
  PyObject* a[2];
  std::string table, column;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_text(a[0], {p.fn, "table"}, table)) {
    return nullptr;
  }
  // Passing column=None is treated like leaving column out, and in both cases the tracker is asked
  // about the whole table.
  const bool has_column = a[1] && a[1] != Py_None;
  if (has_column && !pyarg::to_text(a[1], {p.fn, "column"}, column)) {
    // Only a TypeError is reworded, so that the message says None is also accepted. Other errors
    // from the conversion are kept as raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      pyarg::type_error(Where{p.fn, "column"}.text() + " must be str or None, not " +
                        pyarg::type_name(a[1]));
    }
    return nullptr;
  }
  // The view refers to column in this frame, which outlives the call below. The tracker receives a
  // pointer to it only when a column was given.
  const std::string_view column_view = column;
  return on_tracker<Access::Shared>(
      self,
      [&](korval::Tracker& tr) { return tr.is_protected(table, has_column ? &column_view : nullptr); },
      bool_object);
}

// Every argument is required. The pairs must each pass to_pair_id, while entity, chain and depth
// take any uint32 value here and leave their ranges to the core.
PyObject* t_encode(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"encode", kEncode, 5, 5};
  PyObject* a[5];
  std::vector<PairId> ids;
  std::uint32_t entity = 0, chain = 0, depth = 0;
  bool taint = false;
  if (!pyarg::parse(p, args, nargs, kwnames, a) ||
      !pyarg::to_vector<PairId>(a[0], {p.fn, "pairs"}, "int", pyarg::to_pair_id, ids) ||
      !pyarg::to_u32(a[1], {p.fn, "entity"}, entity) ||
      !pyarg::to_u32(a[2], {p.fn, "chain"}, chain) ||
      !pyarg::to_flag(a[3], {p.fn, "taint"}, taint) ||
      !pyarg::to_u32(a[4], {p.fn, "depth"}, depth)) {
    return nullptr;
  }
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.encode(ids, entity, chain, taint, depth); },
      word_object);
}

// Converts the one argument `prov` and decodes it under a shared borrow.
bool decode_arg(PyObject* self, const pyarg::Params& p, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, korval::DecodedWord& out) {
  // Shared by decode and decode_full. It returns false with a Python error set if parsing,
  // conversion or decoding fails.
  PyObject* a[1];
  std::uint32_t w = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {p.fn, "prov"}, w)) {
    return false;
  }
  TrackerObject* t = as_tracker(self);
  // attempt turns whatever decode throws into a false return. The shared borrow is held only while
  // out is filled.
  return pyarg::attempt([&] {
    const auto borrow = t->borrow->shared();
    // out receives plain values, so boxing them later needs no borrow.
    t->tracker->decode(w, out);
  });
}

PyObject* t_decode_full(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"decode_full", kProv, 1, 1};
  korval::DecodedWord d;
  // The borrow is already given back at this point, so creating the dict and its values may run
  // Python code.
  if (!decode_arg(self, p, args, nargs, kwnames, d)) return nullptr;
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  Ref pairs(id_list(d.pairs.data(), d.pairs.size()));
  Ref entity(word_object(d.entity)), chain(word_object(d.chain));
  Ref taint(bool_object(d.taint)), depth(PyLong_FromUnsignedLong(d.depth));
  // label_text gives a C string for the decoded mode, which becomes the "mode" value.
  Ref mode(PyUnicode_FromString(korval::label_text(d.label)));
  // Every value is created first and checked together. PyDict_SetItemString takes its own
  // references, so each Ref drops its own on return whether or not the dict was filled.
  if (!pairs || !entity || !chain || !taint || !depth || !mode ||
      PyDict_SetItemString(dict.get(), "pairs", pairs.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "entity", entity.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "chain", chain.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "taint", taint.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "depth", depth.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "mode", mode.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

// Uses the same decoding as decode_full but returns only the pair ids, as a list of ints.
PyObject* t_decode(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"decode", kProv, 1, 1};
  korval::DecodedWord d;
  if (!decode_arg(self, p, args, nargs, kwnames, d)) return nullptr;
  return id_list(d.pairs.data(), d.pairs.size());
}

// All three values, op included, are accepted as any uint32 here, and the core decides what an op
// means. The borrow is shared even though the combine_batch docstring says results with four or
// more pairs add dense entries.
PyObject* t_combine(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"combine", kCombine, 3, 3};
  PyObject* a[3];
  std::uint32_t x = 0, y = 0, op = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {p.fn, "prov_a"}, x) ||
      !pyarg::to_u32(a[1], {p.fn, "prov_b"}, y) || !pyarg::to_u32(a[2], {p.fn, "op"}, op)) {
    return nullptr;
  }
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.combine(x, y, op); }, word_object);
}

// A single word and op go to update_chain under a shared borrow, and the new word comes back as an
// int.
PyObject* t_update_chain(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"update_chain", kProvOp, 2, 2};
  PyObject* a[2];
  std::uint32_t x = 0, op = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {p.fn, "prov"}, x) ||
      !pyarg::to_u32(a[1], {p.fn, "op"}, op)) {
    return nullptr;
  }
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.update_chain(x, op); }, word_object);
}

// explain returns PairName pointers, which stay valid after the borrow ends. They are boxed
// without a cache, so each call builds fresh tuples.
PyObject* t_explain(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"explain", kProv, 1, 1};
  PyObject* a[1];
  std::uint32_t w = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {p.fn, "prov"}, w)) {
    return nullptr;
  }
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.explain(w); },
      [](const std::vector<const korval::PairName*>& names) { return names_list(names, nullptr); });
}

// Tests the word against the tracker's protection marks under a shared borrow and returns a bool.
PyObject* t_has_protected(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"has_protected", kProv, 1, 1};
  PyObject* a[1];
  std::uint32_t w = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {p.fn, "prov"}, w)) {
    return nullptr;
  }
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.has_protected(w); }, bool_object);
}

// pair_id goes through to_u16 here, not to_pair_id, so any value in the unsigned 16-bit range
// reaches contains.
PyObject* t_contains(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"contains", kProvPairId, 2, 2};
  PyObject* a[2];
  std::uint32_t w = 0;
  std::uint16_t id = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {p.fn, "prov"}, w) ||
      !pyarg::to_u16(a[1], {p.fn, "pair_id"}, id)) {
    return nullptr;
  }
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.contains(w, id); }, bool_object);
}

// ---- dense entries between trackers ---------------------------------------------------------

constexpr const char* kNone[] = {nullptr};
// Used by adopt_dense. Each entry of adopt_dense_many has these same four fields, in this order.
constexpr const char* kAdoptDense[] = {"signature", "pairs", "entity", "chain"};
constexpr const char* kAdoptDenseMany[] = {"entries"};

// (signature, pairs, entity, chain), pairs a tuple of ascending ints.
PyObject* entry_tuple(const korval::SignedEntry& e) {
  // The pair ids are copied into a tuple rather than a list. The docstring promises that they are
  // ascending, as the core holds them.
  const std::vector<PairId>& ids = e.entry.pairs;
  Ref pairs(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
  if (!pairs) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = PyLong_FromLong(ids[i]);
    // PyTuple_SetItem steals v even when it fails, so nothing leaks on this path.
    if (!v || PyTuple_SetItem(pairs.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
  }
  Ref sig(word_object(e.signature)), entity(word_object(e.entry.entity)),
      chain(word_object(e.entry.chain));
  if (!sig || !entity || !chain) return nullptr;
  // PyTuple_Pack takes its own references. The four Refs then drop theirs, leaving the tuple as
  // the only owner.
  return PyTuple_Pack(4, sig.get(), pairs.get(), entity.get(), chain.get());
}

PyObject* t_dense_entries(FASTCALL_ARGS) {
  // There are no parameters, so parse gets no slot array. kNone holds a single null name, so that
  // the table is not empty.
  static constexpr pyarg::Params p{"dense_entries", kNone, 0, 0};
  if (!pyarg::parse(p, args, nargs, kwnames, nullptr)) return nullptr;
  // The registry is copied into a vector under the shared borrow. All the tuples are built
  // afterwards, with the borrow given back.
  return on_tracker<Access::Shared>(
      self, [](korval::Tracker& tr) { return tr.dense_entries(); },
      [](const std::vector<korval::SignedEntry>& entries) -> PyObject* {
        Ref list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          PyObject* item = entry_tuple(entries[i]);
          if (!item) return nullptr;
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
      });
}

// An integer that is not in lo..hi is a ValueError here, not an OverflowError: an entry's
// signature and pair ids are values to check, like the rest of the entry.
bool to_entry_int(PyObject* obj, const Where& w, long long hi, const char* what, long long& out) {
  // to_long_long reports an out-of-range integer through overflow (negative for too small,
  // positive for too large) rather than failing.
  int overflow = 0;
  if (!pyarg::to_long_long(obj, w, out, overflow)) return false;
  // Accepts only a value that fits a long long and lies in 0..hi.
  if (overflow == 0 && out >= 0 && out <= hi) return true;
  // For example, with hi 9 the value 12 reads "... is 12, not a pair id (0 to 9)", and a value of
  // 2**70 reads "at least 2**63".
  const std::string value = overflow == 0 ? std::to_string(out) : overflow < 0 ? "below -2**63" : "at least 2**63";
  PyErr_Format(PyExc_ValueError, "%s is %s, not %s (0 to %lld)", w.text().c_str(), value.c_str(),
               what, hi);
  return false;
}

bool to_entry_signature(PyObject* obj, const Where& w, std::size_t capacity, std::uint32_t& out) {
  long long v = 0;
  // Signatures are checked against the dense registry's capacity, so the highest one allowed is
  // capacity - 1. A capacity of 0 would make hi -1 and refuse every signature.
  if (!to_entry_int(obj, w, static_cast<long long>(capacity) - 1, "a dense signature of this tracker", v)) {
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_entry_pair_id(PyObject* obj, const Where& w, PairId& out) {
  long long v = 0;
  // Pair ids share the MAX_PAIRS bound with the tracker. An id out of range is a ValueError here,
  // while encode's to_pair_id raises its own error.
  if (!to_entry_int(obj, w, korval::MAX_PAIRS - 1, "a pair id", v)) return false;
  out = static_cast<PairId>(v);
  return true;
}

// One entry from its four objects (signature, pairs, entity, chain), named by `where`.
bool to_entry(PyObject* const* fields, const Where (&where)[4], std::size_t capacity,
              korval::SignedEntry& out) {
  // The fields are converted in order and stop at the first failure. Out-of-range signatures and
  // pair ids become ValueError, while entity and chain use to_u32 and raise OverflowError, as the
  // adopt_dense docstring says.
  return to_entry_signature(fields[0], where[0], capacity, out.signature) &&
         pyarg::to_vector<PairId>(fields[1], where[1], "int", to_entry_pair_id, out.entry.pairs) &&
         pyarg::to_u32(fields[2], where[2], out.entry.entity) &&
         pyarg::to_u32(fields[3], where[3], out.entry.chain);
}

PyObject* t_adopt_dense(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"adopt_dense", kAdoptDense, 4, 4};
  PyObject* a[4];
  korval::SignedEntry entry;
  // Each field's Where names the argument by its keyword, so errors read as they would for an
  // ordinary call.
  const Where where[4] = {{p.fn, "signature"}, {p.fn, "pairs"}, {p.fn, "entity"}, {p.fn, "chain"}};
  if (!pyarg::parse(p, args, nargs, kwnames, a) ||
      !to_entry(a, where, as_tracker(self)->tracker->dense().capacity(), entry)) {
    return nullptr;
  }
  // {&entry, 1} hands the core a one-entry span, so a single entry and a batch take the same path.
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.adopt_dense({&entry, 1}), true; }, none_object);
}

PyObject* t_adopt_dense_many(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"adopt_dense_many", kAdoptDenseMany, 1, 1};
  PyObject* a[1];
  std::vector<korval::SignedEntry> entries;
  // The capacity is read once, and every entry's signature is checked against it during
  // conversion.
  const std::size_t capacity = as_tracker(self)->tracker->dense().capacity();
  // Turns one item of entries into a SignedEntry. A failure sets the Python error and returns
  // false, which ends the whole conversion.
  auto convert = [&](PyObject* item, const Where& w, korval::SignedEntry& out) {
    // str and bytes count as sequences but are refused, so that a four-character string is not
    // read as four fields.
    if (PyUnicode_Check(item) || PyBytes_Check(item) || !PySequence_Check(item)) {
      pyarg::type_error(w.text() + " must be a (signature, pairs, entity, chain) tuple, not " +
                        pyarg::type_name(item));
      return false;
    }
    const Py_ssize_t n = PySequence_Size(item);
    // A negative size means PySequence_Size has already set an error, which is kept.
    if (n < 0) return false;
    if (n != 4) {
      PyErr_Format(PyExc_ValueError,
                   "%s must have 4 items (signature, pairs, entity, chain), not %zd",
                   w.text().c_str(), n);
      return false;
    }
    // PySequence_GetItem returns new references. held keeps all four items alive while to_entry
    // reads them and drops them when convert returns.
    Ref held[4];
    PyObject* fields[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
      held[i] = Ref(PySequence_GetItem(item, i));
      if (!held[i]) return false;
      fields[i] = held[i].get();
    }
    // The field names are nested under the item's Where, so an error names both the item and the
    // field within it.
    const Where where[4] = {w.in("signature"), w.in("pairs"), w.in("entity"), w.in("chain")};
    return to_entry(fields, where, capacity, out);
  };
  if (!pyarg::parse(p, args, nargs, kwnames, a) ||
      !pyarg::to_vector<korval::SignedEntry>(a[0], {p.fn, "entries"},
                                             "(signature, pairs, entity, chain) tuples", convert,
                                             entries)) {
    return nullptr;
  }
  // All converted entries reach the core in one call. The adopt_dense_many docstring says that
  // either every one is stored or none is.
  return on_tracker<Access::Shared>(
      self, [&](korval::Tracker& tr) { return tr.adopt_dense(entries), true; }, none_object);
}

// Static readers: no tracker, no borrow. Converts `prov`, reads it and boxes the result.
template <class Result>
PyObject* static_reader(const char* fn, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Result (*read)(std::uint32_t),
                        PyObject* (*box)(Result)) {
  // Params is built at run time, not as a static constant, because fn differs between the static
  // methods that share this template.
  const pyarg::Params p{fn, kProv, 1, 1};
  PyObject* a[1];
  std::uint32_t w = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {fn, "prov"}, w)) {
    return nullptr;
  }
  // There is no borrow and no guarded here. read and box are called directly, and box's
  // null-with-error result is returned as it is.
  return box(read(w));
}

// Widens the depth into a Python int for get_depth.
PyObject* depth_object(std::uint32_t d) { return PyLong_FromUnsignedLong(d); }

// Returns (mode, taint, depth), with mode and depth as ints and taint as a bool. The Refs are
// dropped after PyTuple_Pack takes its own references.
PyObject* header_object(korval::Header h) {
  Ref mode(PyLong_FromUnsignedLong(h.mode)), taint(bool_object(h.taint)),
      depth(PyLong_FromUnsignedLong(h.depth));
  if (!mode || !taint || !depth) return nullptr;
  return PyTuple_Pack(3, mode.get(), taint.get(), depth.get());
}

// Being a static method, it receives no instance, so self is ignored.
PyObject* s_is_tainted(FASTCALL_ARGS) {
  (void)self;
  return static_reader<bool>("is_tainted", args, nargs, kwnames, korval::is_tainted, bool_object);
}

// The depth comes back from korval::get_depth as a uint32 and is boxed as an int.
PyObject* s_get_depth(FASTCALL_ARGS) {
  (void)self;
  return static_reader<std::uint32_t>("get_depth", args, nargs, kwnames, korval::get_depth,
                                      depth_object);
}

// PyFloat_FromDouble already has the PyObject* (double) shape that static_reader expects as a box,
// so it is passed directly.
PyObject* s_risk_score(FASTCALL_ARGS) {
  (void)self;
  return static_reader<double>("risk_score", args, nargs, kwnames, korval::risk_score,
                               PyFloat_FromDouble);
}

// Uses the same static path, with the three header fields boxed as one tuple.
PyObject* s_read_header(FASTCALL_ARGS) {
  (void)self;
  return static_reader<korval::Header>("read_header", args, nargs, kwnames, korval::read_header,
                                       header_object);
}

// ---- batch functions ---------------------------------------------------------------------------

constexpr const char* kCombineBatch[] = {"tracker", "prov_a", "prov_b", "op"};
// Module functions that need a tracker take it as their first argument, which to_tracker checks.
constexpr const char* kUpdateBatch[] = {"tracker", "prov", "op"};
constexpr const char* kEncodeColumn[] = {"tracker", "pair_id", "entity_hashes", "taint"};
constexpr const char* kTrackerProv[] = {"tracker", "prov"};
constexpr const char* kAggregateBatch[] = {"tracker", "words", "groups", "n_groups", "op"};
constexpr const char* kAggregateColumns[] = {"tracker", "columns", "keys", "groups", "n_groups", "op"};

// self is the module, because these are module functions rather than methods.
PyObject* f_combine_batch(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"combine_batch", kCombineBatch, 4, 4};
  PyObject* a[4];
  TrackerObject* t = nullptr;
  pyarg::WordArray x, y;
  std::uint32_t op = 0;
  // Contiguity is checked only after every argument has converted, so a wrong type is reported
  // ahead of a layout problem.
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_tracker(a[0], {p.fn, "tracker"}, t) ||
      !x.convert(a[1], {p.fn, "prov_a"}) || !y.convert(a[2], {p.fn, "prov_b"}) ||
      !pyarg::to_u32(a[3], {p.fn, "op"}, op) || !x.check_contiguous() || !y.check_contiguous()) {
    return nullptr;
  }
  // For example, inputs of length 5 and 3 give a 3-word result, and the last two words of prov_a
  // are never read.
  const std::size_t n = std::min(x.size(), y.size());
  pyarg::NewArray out;
  // The output array is created before the borrow is taken, because creating it may run Python
  // code.
  if (!out.create(n, pyarg::numpy()->uint32)) return nullptr;
  return guarded([&]() -> PyObject* {
    {
      // The inner block ends the borrow before finish wraps the result in its Python object.
      const auto borrow = t->borrow->shared();
      t->tracker->combine_batch({x.data(), n}, {y.data(), n}, op, {out.data<std::uint32_t>(), n});
    }
    return out.finish();
  });
}

// Produces one output word per input word, with the borrow shared for the whole loop.
PyObject* f_update_chain_batch(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"update_chain_batch", kUpdateBatch, 3, 3};
  PyObject* a[3];
  TrackerObject* t = nullptr;
  pyarg::WordArray x;
  std::uint32_t op = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_tracker(a[0], {p.fn, "tracker"}, t) ||
      !x.convert(a[1], {p.fn, "prov"}) || !pyarg::to_u32(a[2], {p.fn, "op"}, op) ||
      !x.check_contiguous()) {
    return nullptr;
  }
  // The output has the same length as the input, so an empty array gives an empty result.
  const std::size_t n = x.size();
  pyarg::NewArray out;
  if (!out.create(n, pyarg::numpy()->uint32)) return nullptr;
  return guarded([&]() -> PyObject* {
    {
      const auto borrow = t->borrow->shared();
      t->tracker->update_chain_batch({x.data(), n}, op, {out.data<std::uint32_t>(), n});
    }
    return out.finish();
  });
}

// The words are built by korval::encode_source_column, which takes no tracker argument. The
// tracker is still converted and borrowed shared around the loop.
PyObject* f_encode_source_column(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"encode_source_column", kEncodeColumn, 4, 4};
  PyObject* a[4];
  TrackerObject* t = nullptr;
  std::uint16_t id = 0;
  pyarg::WordArray hashes;
  bool taint = false;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_tracker(a[0], {p.fn, "tracker"}, t) ||
      !pyarg::to_pair_id(a[1], {p.fn, "pair_id"}, id) ||
      !hashes.convert(a[2], {p.fn, "entity_hashes"}) ||
      !pyarg::to_flag(a[3], {p.fn, "taint"}, taint) || !hashes.check_contiguous()) {
    return nullptr;
  }
  // The result has one word per hash.
  const std::size_t n = hashes.size();
  pyarg::NewArray out;
  if (!out.create(n, pyarg::numpy()->uint32)) return nullptr;
  return guarded([&]() -> PyObject* {
    {
      const auto borrow = t->borrow->shared();
      korval::encode_source_column(id, {hashes.data(), n}, taint, {out.data<std::uint32_t>(), n});
    }
    return out.finish();
  });
}

// The pattern of the two functions that need no tracker: copy the input, then compute without
// the interpreter lock, so that other Python threads run meanwhile and none of them can change
// what is read. The copy goes a block at a time through one small private buffer, which stays in
// cache, instead of through a second array as large as the input.
template <class T, class Loop>
PyObject* header_batch(const char* fn, const char* const* names, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, PyObject* pyarg::Numpy::*dtype,
                       Loop loop) {
  // Unlike the tracker functions, names[0] gives the parameter's keyword, so each caller chooses
  // its argument's name.
  const pyarg::Params p{fn, names, 1, 1};
  PyObject* a[1];
  pyarg::WordArray x;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !x.convert(a[0], {fn, names[0]}) ||
      !x.check_contiguous()) {
    return nullptr;
  }
  // 1 << 16 words is 65536, so the copy buffer is 256 KiB of uint32.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t n = x.size();
  pyarg::NewArray out;
  // The dtype is chosen through a member pointer into pyarg's NumPy table: bool, float64 or
  // uint32.
  if (!out.create(n, pyarg::numpy()->*dtype)) return nullptr;
  // nothrow new returns null instead of throwing, and that is reported as MemoryError. The buffer
  // is one block long, or n when the input is smaller.
  std::unique_ptr<std::uint32_t[]> copy(new (std::nothrow) std::uint32_t[std::min(n, kBlock) + 1]);
  if (!copy) return PyErr_NoMemory();
  T* dst = out.data<T>();
  // For example, n = 150000 gives blocks starting at 0, 65536 and 131072, of lengths 65536, 65536
  // and 18928. With n = 0 the loop does not run and an empty array comes back.
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t len = std::min(kBlock, n - start);
    // The copy is made while the lock is held, so no Python thread can change the input during it.
    std::memcpy(copy.get(), x.data() + start, len * sizeof(std::uint32_t));
    // Without the lock, loop reads only the private copy and writes only into out's own buffer,
    // which no Python code can yet reach.
    Py_BEGIN_ALLOW_THREADS
    loop(std::span<const std::uint32_t>(copy.get(), len), std::span<T>(dst + start, len));
    Py_END_ALLOW_THREADS
  }
  return out.finish();
}

PyObject* f_is_tainted_batch(FASTCALL_ARGS) {
  (void)self;
  // The output is written as uint8 into a NumPy bool array. This check ties that to a one-byte
  // bool.
  static_assert(sizeof(bool) == 1);
  return header_batch<std::uint8_t>(
      "is_tainted_batch", kProv, args, nargs, kwnames, &pyarg::Numpy::bool_,
      [](std::span<const std::uint32_t> in, std::span<std::uint8_t> o) {
        korval::is_tainted_batch(in, o);
      });
}

// The result is a float64 array with one score per word, computed block by block as
// is_tainted_batch does.
PyObject* f_risk_score_batch(FASTCALL_ARGS) {
  (void)self;
  return header_batch<double>(
      "risk_score_batch", kProv, args, nargs, kwnames, &pyarg::Numpy::float64,
      [](std::span<const std::uint32_t> in, std::span<double> o) {
        korval::risk_score_batch(in, o);
      });
}

// dense_signature_batch names its only argument "words", unlike the "prov" of the other two
// block-copy functions.
constexpr const char* kWords[] = {"words"};
constexpr const char* kReplaceSignatures[] = {"words", "old_sigs", "new_sigs"};

// The result is a uint32 signature array of the same length, produced by the shared block-copy
// loop.
PyObject* f_dense_signature_batch(FASTCALL_ARGS) {
  (void)self;
  return header_batch<std::uint32_t>(
      "dense_signature_batch", kWords, args, nargs, kwnames, &pyarg::Numpy::uint32,
      [](std::span<const std::uint32_t> in, std::span<std::uint32_t> o) {
        korval::dense_signature_batch(in, o);
      });
}

PyObject* f_replace_dense_signatures(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"replace_dense_signatures", kReplaceSignatures, 3, 3};
  PyObject* a[3];
  pyarg::WordArray words, from, to;
  // All three arrays are converted before any is checked for contiguity, so a type error on any
  // argument comes first.
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !words.convert(a[0], {p.fn, "words"}) ||
      !from.convert(a[1], {p.fn, "old_sigs"}) || !to.convert(a[2], {p.fn, "new_sigs"}) ||
      !words.check_contiguous() || !from.check_contiguous() || !to.check_contiguous()) {
    return nullptr;
  }
  // old_sigs and new_sigs are paired by index, so their lengths must match. This is checked before
  // the output is allocated.
  if (from.size() != to.size()) {
    PyErr_Format(PyExc_ValueError,
                 "%s() arguments 'old_sigs' and 'new_sigs' differ in length (%zu and %zu)", p.fn,
                 from.size(), to.size());
    return nullptr;
  }
  const std::size_t n = words.size();
  pyarg::NewArray out;
  if (!out.create(n, pyarg::numpy()->uint32)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Only InvalidArgument is caught, so that its message can be prefixed with the two argument
    // names. Every other exception passes to guarded unchanged.
    try {
      korval::replace_dense_signatures({words.data(), n}, {from.data(), from.size()},
                                       {to.data(), to.size()}, {out.data<std::uint32_t>(), n});
    } catch (const korval::InvalidArgument& e) {
      throw korval::InvalidArgument(std::string(p.fn) + "() arguments 'old_sigs' and 'new_sigs': " +
                                    e.what());
    }
    return out.finish();
  });
}

// The tracker is borrowed one word at a time, so each borrow ends before that word's tuples are
// built.
PyObject* f_explain_batch(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"explain_batch", kTrackerProv, 2, 2};
  PyObject* a[2];
  TrackerObject* t = nullptr;
  pyarg::WordArray x;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_tracker(a[0], {p.fn, "tracker"}, t) ||
      !x.convert(a[1], {p.fn, "prov"}) || !x.check_contiguous()) {
    return nullptr;
  }
  const std::size_t n = x.size();
  return guarded([&]() -> PyObject* {
    Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    // The cache lives for the whole call. Words that share pairs reuse the same tuples across
    // every entry of the result.
    std::unordered_map<const korval::PairName*, Ref> cache;
    std::vector<const korval::PairName*> names;
    for (std::size_t i = 0; i < n; ++i) {
      {
        // The borrow covers only the call to explain. names_list, which creates Python objects,
        // runs after it ends, following the on_tracker rule.
        const auto borrow = t->borrow->shared();
        names = t->tracker->explain(x.data()[i]);
      }
      // For example, prov [w, w] gives two lists whose tuples are the very same objects.
      PyObject* entry = names_list(names, &cache);
      if (!entry) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry);
    }
    return list.release();
  });
}

PyObject* f_aggregate_batch(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"aggregate_batch", kAggregateBatch, 5, 5};
  // The most groups whose words an array can hold in bytes that a Py_ssize_t counts.
  constexpr std::uint64_t kMaxGroups = PY_SSIZE_T_MAX / sizeof(std::uint32_t);
  PyObject* a[5];
  TrackerObject* t = nullptr;
  pyarg::WordArray words;
  pyarg::Int64Array groups;
  std::uint64_t n_groups = 0;
  std::uint32_t op = 0;
  // n_groups is converted with to_uint against kMaxGroups, so an n_groups whose output would be
  // too large is refused before anything is allocated.
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_tracker(a[0], {p.fn, "tracker"}, t) ||
      !words.convert(a[1], {p.fn, "words"}) || !groups.convert(a[2], {p.fn, "groups"}) ||
      !pyarg::to_uint(a[3], {p.fn, "n_groups"}, kMaxGroups, n_groups) ||
      !pyarg::to_u32(a[4], {p.fn, "op"}, op) || !words.check_contiguous() ||
      !groups.check_contiguous()) {
    return nullptr;
  }
  // Each row's word needs a group code, so the two arrays must have the same length.
  if (words.size() != groups.size()) {
    PyErr_Format(PyExc_ValueError,
                 "%s() arguments 'words' and 'groups' differ in length (%zu and %zu)", p.fn,
                 words.size(), groups.size());
    return nullptr;
  }
  // The value fits in size_t because it is at most kMaxGroups.
  const auto n = static_cast<std::size_t>(n_groups);
  pyarg::NewArray out;
  // The n_groups output words exist before the core stores any dense entry. A failed allocation
  // therefore cannot come after the registry has changed.
  if (!out.create(n, pyarg::numpy()->uint32)) return nullptr;
  return guarded([&]() -> PyObject* {
    try {
      // The borrow guard sits inside the try, so it is destroyed before the handler rethrows.
      const auto borrow = t->borrow->shared();
      t->tracker->aggregate({words.data(), words.size()}, {groups.data(), groups.size()}, op,
                            {out.data<std::uint32_t>(), n});
    } catch (const korval::InvalidArgument& e) {  // a group code: name the argument
      throw korval::InvalidArgument(pyarg::Where{p.fn, "groups"}.text() + ": " + e.what());
    }
    return out.finish();
  });
}

// Converts each item of a sequence (a list or tuple, not a str or bytes) of `of` with
// item_convert(item, where, out.emplace_back()), which holds what it needs of the item. The
// sequence's len() is not trusted with an allocation: items are added as they convert.
template <class Item, class Convert>
bool to_items(PyObject* obj, const Where& w, const std::string& of, std::deque<Item>& out,
              Convert item_convert) {
  // str and bytes are refused even though they are sequences, so a string is not taken as a
  // sequence of characters.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    pyarg::type_error(w.text() + " must be a sequence of " + of + " (a list or tuple), not " +
                      pyarg::type_name(obj));
    return false;
  }
  // A negative size leaves an error set. A TypeError from an unsized sequence is reworded to name
  // the argument, and any other error is kept.
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      pyarg::type_error(w.text() + " must be a sized sequence of " + of + ", not " +
                        pyarg::type_name(obj));
    }
    return false;
  }
  // Items are read by index up to the size found at the start. If the sequence shrinks meanwhile,
  // PySequence_GetItem fails and its error ends the conversion.
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(obj, i));
    if (!item) return false;
    // emplace_back on a deque never moves the elements already there. An item is converted in
    // place, and one that fails still leaves its slot in out.
    if (!item_convert(item.get(), w.at(i), out.emplace_back())) return false;
  }
  return true;
}

// Views of the arrays of a sequence of them, each holding its own reference to its array.
template <class Elements>
bool to_arrays(PyObject* obj, const Where& w, std::deque<pyarg::ArrayOf<Elements>>& out) {
  // The description comes from the element type, for example "uint32 arrays", and appears in type
  // errors for the whole sequence.
  return to_items(obj, w, std::string(Elements::dtype) + " arrays", out,
                  [](PyObject* item, const Where& at, pyarg::ArrayOf<Elements>& view) {
                    return view.convert(item, at);
                  });
}

// Fixes the template argument for the word arrays, since to_arrays cannot deduce Elements from a
// plain deque of WordArray.
bool to_word_arrays(PyObject* obj, const Where& w, std::deque<pyarg::WordArray>& out) {
  return to_arrays(obj, w, out);
}

// all_of stops at the first array that is not contiguous, whose check has set the error. An empty
// deque passes.
template <class Array>
bool all_contiguous(const std::deque<Array>& arrays) {
  return std::all_of(arrays.begin(), arrays.end(),
                     [](const Array& a) { return a.check_contiguous(); });
}

// The spans point into the arrays' data, so the arrays must outlive them. Each caller keeps both
// in the same frame.
std::vector<std::span<const std::uint32_t>> spans_of(const std::deque<pyarg::WordArray>& arrays) {
  std::vector<std::span<const std::uint32_t>> out;
  out.reserve(arrays.size());
  for (const pyarg::WordArray& a : arrays) out.emplace_back(a.data(), a.size());
  return out;
}

// The arguments (tracker, columns, keys, groups, n_groups) of the calls that fold word arrays
// by group, a[0] to a[4]: converted, contiguous, and every array one word per row of groups.
bool grouped_arguments(const pyarg::Params& p, PyObject** a, std::uint64_t max_groups,
                       TrackerObject*& t, std::deque<pyarg::WordArray>& columns,
                       std::deque<pyarg::WordArray>& keys, pyarg::Int64Array& groups,
                       std::uint64_t& n_groups) {
  // The arguments are converted in order and checked for contiguity only after all have converted.
  // An error therefore names the first argument of the wrong type before any layout problem.
  if (!to_tracker(a[0], {p.fn, "tracker"}, t) || !to_word_arrays(a[1], {p.fn, "columns"}, columns) ||
      !to_word_arrays(a[2], {p.fn, "keys"}, keys) || !groups.convert(a[3], {p.fn, "groups"}) ||
      !pyarg::to_uint(a[4], {p.fn, "n_groups"}, max_groups, n_groups) ||
      !all_contiguous(columns) || !all_contiguous(keys) || !groups.check_contiguous()) {
    return false;
  }
  // Every column and key array must have one word per row. For example, groups of 10 codes and a
  // keys item 1 of 9 words raise a ValueError naming keys item 1.
  for (const auto* arrays : {&columns, &keys}) {
    for (std::size_t i = 0; i < arrays->size(); ++i) {
      const std::size_t length = (*arrays)[i].size();
      if (length == groups.size()) continue;
      // The Where carries the failing array's index, and its text names which sequence and which
      // item.
      const Where w{p.fn, arrays == &columns ? "columns" : "keys", static_cast<Py_ssize_t>(i)};
      PyErr_Format(PyExc_ValueError, "%s and argument 'groups' differ in length (%zu and %zu)",
                   w.text().c_str(), length, groups.size());
      return false;
    }
  }
  return true;
}

PyObject* f_aggregate_columns(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"aggregate_columns", kAggregateColumns, 6, 6};
  // Uses the same bound as aggregate_batch, because every output array holds n_groups uint32
  // words.
  constexpr std::uint64_t kMaxGroups = PY_SSIZE_T_MAX / sizeof(std::uint32_t);
  PyObject* a[6];
  TrackerObject* t = nullptr;
  std::deque<pyarg::WordArray> columns, keys;
  pyarg::Int64Array groups;
  std::uint64_t n_groups = 0;
  std::uint32_t op = 0;
  // op is converted last, after the five grouped arguments have passed every check.
  if (!pyarg::parse(p, args, nargs, kwnames, a) ||
      !grouped_arguments(p, a, kMaxGroups, t, columns, keys, groups, n_groups) ||
      !pyarg::to_u32(a[5], {p.fn, "op"}, op)) {
    return nullptr;
  }
  const auto n = static_cast<std::size_t>(n_groups);
  return guarded([&]() -> PyObject* {
    // Every result array exists before the core runs, so that none fails after it has stored
    // dense entries.
    std::deque<pyarg::NewArray> results;
    std::vector<std::span<std::uint32_t>> outs;
    // With no columns, no arrays are made, and the result is an empty list after the same checks.
    outs.reserve(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // A deque keeps each NewArray where it was built, so the spans in outs stay pointed at their
      // buffers as more arrays are added.
      if (!results.emplace_back().create(n, pyarg::numpy()->uint32)) return nullptr;
      outs.emplace_back(results.back().data<std::uint32_t>(), n);
    }
    // The list is also created before the core runs, for the same reason as the arrays.
    Ref list(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!list) return nullptr;
    const auto column_spans = spans_of(columns);
    const auto key_spans = spans_of(keys);
    try {
      const auto borrow = t->borrow->shared();
      // Each column's result goes to its own span. The keys are passed once and folded into every
      // column by the core.
      t->tracker->aggregate_columns(column_spans, key_spans, {groups.data(), groups.size()}, n,
                                    op, outs);
    } catch (const korval::InvalidArgument& e) {  // a group code: name the argument
      throw korval::InvalidArgument(pyarg::Where{p.fn, "groups"}.text() + ": " + e.what());
    }
    // PyList_SetItem steals each finished array, so the list becomes its only owner.
    for (std::size_t c = 0; c < columns.size(); ++c) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(c), results[c].finish());
    }
    return list.release();
  });
}

// ---- group folds ------------------------------------------------------------------------------------

constexpr const char* kFoldColumns[] = {"tracker", "columns", "keys", "groups", "n_groups"};
constexpr const char* kUniteFolds[] = {"parts", "codes", "n_groups"};
constexpr const char* kEncodeFolds[] = {"tracker", "fold", "op"};
constexpr const char* kFoldFields = "(header, entity, chain, offsets, ids)";

// The five arrays of a (header, entity, chain, offsets, ids) fold tuple.
struct FoldArrays {
  // These are views of the five arrays of one fold tuple. Each holds its own reference to its
  // array.
  pyarg::WordArray header, entity, chain;
  pyarg::Int64Array offsets;
  pyarg::WordArray ids;

  // Requires a sequence of exactly five items that is neither str nor bytes, and converts each
  // item to its field's dtype.
  bool convert(PyObject* obj, const Where& w) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
      pyarg::type_error(w.text() + " must be a " + kFoldFields + " tuple, not " +
                        pyarg::type_name(obj));
      return false;
    }
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    if (n != 5) {
      PyErr_Format(PyExc_ValueError, "%s must have 5 items %s, not %zd", w.text().c_str(),
                   kFoldFields, n);
      return false;
    }
    // PySequence_GetItem returns new references. items holds them until convert returns, and by
    // then each field holds its own.
    Ref items[5];
    for (Py_ssize_t i = 0; i < 5; ++i) {
      items[i] = Ref(PySequence_GetItem(obj, i));
      if (!items[i]) return false;
    }
    // The fields convert in tuple order and stop at the first failure, whose error names the
    // field.
    return header.convert(items[0].get(), w.in("header")) &&
           entity.convert(items[1].get(), w.in("entity")) &&
           chain.convert(items[2].get(), w.in("chain")) &&
           offsets.convert(items[3].get(), w.in("offsets")) &&
           ids.convert(items[4].get(), w.in("ids"));
  }

  // Every one of the five arrays must be contiguous. The first that is not sets the error.
  bool check_contiguous() const {
    return header.check_contiguous() && entity.check_contiguous() && chain.check_contiguous() &&
           offsets.check_contiguous() && ids.check_contiguous();
  }

  // The group count is taken from header alone. check_folds in to_folds checks that the other
  // arrays agree with it.
  std::size_t groups() const noexcept { return header.size(); }

  // A copy as the core's GroupFolds, checked as korval::check_folds checks it (ValueError
  // naming `w`). An id past 16 bits fits no pair id and is refused.
  bool to_folds(const Where& w, korval::GroupFolds& out) const {
    // The arrays are copied, so the core works on memory that no other thread can change.
    out.header.assign(header.data(), header.data() + header.size());
    out.entity.assign(entity.data(), entity.data() + entity.size());
    out.chain.assign(chain.data(), chain.data() + chain.size());
    out.offsets.assign(offsets.data(), offsets.data() + offsets.size());
    // ids arrive as uint32 but are stored as PairId, so every value is range-checked as it is
    // narrowed.
    out.ids.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t id = ids.data()[i];
      // For example, the value 70000 in the fourth id raises "... ids item 3 is 70000, not a pair
      // id (0 to 65535)".
      if (id > 0xFFFFu) {
        PyErr_Format(PyExc_ValueError, "%s is %lu, not a pair id (0 to 65535)",
                     w.in("ids").at(static_cast<Py_ssize_t>(i)).text().c_str(),
                     static_cast<unsigned long>(id));
        return false;
      }
      out.ids[i] = static_cast<PairId>(id);
    }
    // check_folds throws InvalidArgument for a malformed fold. It is turned into a ValueError
    // here, which names the fold through w, rather than being left to guarded.
    try {
      korval::check_folds(out);
    } catch (const korval::InvalidArgument& e) {
      PyErr_Format(PyExc_ValueError, "%s: %s", w.text().c_str(), e.what());
      return false;
    }
    return true;
  }
};

// A copy of `values` as a new 1-D NumPy array of `dtype`; T is the array's element type.
template <class T, class From>
PyObject* new_array(const std::vector<From>& values, PyObject* dtype) {
  // The element type T is given by the caller because From can differ from what the dtype stores,
  // for example PairId ids going into a uint32 array.
  pyarg::NewArray a;
  if (!a.create(values.size(), dtype)) return nullptr;
  std::copy(values.begin(), values.end(), a.data<T>());
  return a.finish();
}

// (header, entity, chain, offsets, ids): new uint32, uint32, uint32, int64 and uint32 arrays.
PyObject* folds_tuple(const korval::GroupFolds& f) {
  // The NumPy table can be missing, in which case null comes back with the error set.
  const pyarg::Numpy* np = pyarg::numpy();
  if (!np) return nullptr;
  Ref header(new_array<std::uint32_t>(f.header, np->uint32));
  if (!header) return nullptr;
  Ref entity(new_array<std::uint32_t>(f.entity, np->uint32));
  if (!entity) return nullptr;
  Ref chain(new_array<std::uint32_t>(f.chain, np->uint32));
  if (!chain) return nullptr;
  Ref offsets(new_array<std::int64_t>(f.offsets, np->int64));
  if (!offsets) return nullptr;
  Ref ids(new_array<std::uint32_t>(f.ids, np->uint32));
  if (!ids) return nullptr;
  // PyTuple_Pack takes its own references to the five arrays, and the Refs then drop theirs.
  return PyTuple_Pack(5, header.get(), entity.get(), chain.get(), offsets.get(), ids.get());
}

PyObject* f_fold_columns(FASTCALL_ARGS) {
  (void)self;
  // Takes aggregate_columns' arguments without op. The docstring says the folds it returns, once
  // given to encode_folds, reproduce aggregate_columns' result.
  static constexpr pyarg::Params p{"fold_columns", kFoldColumns, 5, 5};
  // The most groups whose offsets (one more than the groups) an array can hold in bytes that a
  // Py_ssize_t counts.
  constexpr std::uint64_t kMaxGroups = PY_SSIZE_T_MAX / sizeof(std::int64_t) - 1;
  PyObject* a[5];
  TrackerObject* t = nullptr;
  std::deque<pyarg::WordArray> columns, keys;
  pyarg::Int64Array groups;
  std::uint64_t n_groups = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) ||
      !grouped_arguments(p, a, kMaxGroups, t, columns, keys, groups, n_groups)) {
    return nullptr;
  }
  const auto n = static_cast<std::size_t>(n_groups);
  return guarded([&]() -> PyObject* {
    const auto column_spans = spans_of(columns);
    const auto key_spans = spans_of(keys);
    std::vector<korval::GroupFolds> folds;
    try {
      const auto borrow = t->borrow->shared();
      // Folding stores nothing in the registry. The borrow guard sits inside the try, so it ends
      // before any rethrow.
      folds = t->tracker->fold_columns(column_spans, key_spans, {groups.data(), groups.size()}, n);
    } catch (const korval::InvalidArgument& e) {  // a group code: name the argument
      throw korval::InvalidArgument(pyarg::Where{p.fn, "groups"}.text() + ": " + e.what());
    }
    // the tracker is no longer borrowed: making the arrays may run Python code
    Ref list(PyList_New(static_cast<Py_ssize_t>(folds.size())));
    if (!list) return nullptr;
    for (std::size_t c = 0; c < folds.size(); ++c) {
      // If boxing fails part way, the list's Ref drops the tuples already built.
      PyObject* item = folds_tuple(folds[c]);
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(c), item);
      folds[c] = korval::GroupFolds();  // each fold's memory given back once it is boxed
    }
    return list.release();
  });
}

PyObject* f_unite_folds(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"unite_folds", kUniteFolds, 3, 3};
  constexpr std::uint64_t kMaxGroups = PY_SSIZE_T_MAX / sizeof(std::int64_t) - 1;
  PyObject* a[3];
  // Both deques keep their elements in place as conversion appends them, so the arrays' views stay
  // valid.
  std::deque<FoldArrays> parts;
  std::deque<pyarg::Int64Array> codes;
  std::uint64_t n_groups = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) ||
      !to_items(a[0], {p.fn, "parts"}, std::string(kFoldFields) + " tuples", parts,
                [](PyObject* item, const Where& at, FoldArrays& f) { return f.convert(item, at); }) ||
      !to_arrays(a[1], {p.fn, "codes"}, codes) ||
      !pyarg::to_uint(a[2], {p.fn, "n_groups"}, kMaxGroups, n_groups) ||
      !all_contiguous(parts) || !all_contiguous(codes)) {
    return nullptr;
  }
  // Each part needs its own array of codes, so the two counts must match.
  if (parts.size() != codes.size()) {
    PyErr_Format(PyExc_ValueError, "%s() arguments 'parts' and 'codes' differ in length (%zu and %zu)",
                 p.fn, parts.size(), codes.size());
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    // Copies of everything, so that no thread can change what is read once the lock is released.
    std::vector<korval::GroupFolds> folds(parts.size());
    std::vector<std::vector<std::int64_t>> code_copies(codes.size());
    std::vector<std::span<const std::int64_t>> code_spans;
    code_spans.reserve(codes.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Where part = Where{p.fn, "parts"}.at(static_cast<Py_ssize_t>(i));
      // Copies part i and checks it as a fold. A bad part stops the call before anything is
      // united.
      if (!parts[i].to_folds(part, folds[i])) return nullptr;
      // For example, a part of 4 groups with 3 codes raises a ValueError naming codes item i.
      if (codes[i].size() != parts[i].groups()) {
        PyErr_Format(PyExc_ValueError, "%s has %zu codes for the %zu groups of argument 'parts' item %zu",
                     Where{p.fn, "codes"}.at(static_cast<Py_ssize_t>(i)).text().c_str(),
                     codes[i].size(), parts[i].groups(), i);
        return nullptr;
      }
      code_copies[i].assign(codes[i].data(), codes[i].data() + codes[i].size());
      // The span is taken from the copy, not from the caller's array, so the core never reads
      // memory that other threads could change.
      code_spans.emplace_back(code_copies[i]);
    }
    korval::GroupFolds united;
    std::exception_ptr failure;
    // An exception must not leave the unlocked region, because Py_END_ALLOW_THREADS would then
    // never restore the thread state. It is therefore captured into failure.
    Py_BEGIN_ALLOW_THREADS
    try {
      united = korval::unite_folds(folds, code_spans, static_cast<std::size_t>(n_groups));
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const korval::InvalidArgument& e) {  // a code: name the argument
        throw korval::InvalidArgument(Where{p.fn, "codes"}.text() + ": " + e.what());
      }
    }
    // The united fold is returned with the same five-array layout that fold_columns gives.
    return folds_tuple(united);
  });
}

PyObject* f_encode_folds(FASTCALL_ARGS) {
  (void)self;
  static constexpr pyarg::Params p{"encode_folds", kEncodeFolds, 3, 3};
  PyObject* a[3];
  TrackerObject* t = nullptr;
  FoldArrays fold;
  std::uint32_t op = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_tracker(a[0], {p.fn, "tracker"}, t) ||
      !fold.convert(a[1], {p.fn, "fold"}) || !pyarg::to_u32(a[2], {p.fn, "op"}, op) ||
      !fold.check_contiguous()) {
    return nullptr;
  }
  // to_folds runs inside guarded, so a ValueError it sets and an exception from the copy are both
  // handled here.
  return guarded([&]() -> PyObject* {
    korval::GroupFolds folds;
    if (!fold.to_folds({p.fn, "fold"}, folds)) return nullptr;
    // The result exists before the core runs, so that it cannot fail after storing dense entries.
    const std::size_t n = folds.size();
    pyarg::NewArray out;
    if (!out.create(n, pyarg::numpy()->uint32)) return nullptr;
    {
      // The encoding and its dense entries happen under a shared borrow, and the block ends before
      // the array is wrapped.
      const auto borrow = t->borrow->shared();
      t->tracker->encode_folds(folds, op, {out.data<std::uint32_t>(), n});
    }
    return out.finish();
  });
}

// ---- tables --------------------------------------------------------------------------------------

// Every method and function is entered through pyarg::entry, which keeps C++ exceptions inside.
#define FASTCALL(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(pyarg::entry<f>))
// Every method and function in the tables below receives fast-call arguments, with keyword names
// passed separately.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each docstring opens with "name($self, ...)\n--\n\n". CPython takes that first line as the
// method's __text_signature__, so inspect.signature works on it.
PyMethodDef tracker_methods[] = {
    {"register", FASTCALL(t_register), kFast,
     "register($self, table, column, protected)\n--\n\n"
     "Register a single (table, column) pair. Returns the assigned pair_id."},
    {"register_table", FASTCALL(t_register_table), kFast,
     "register_table($self, table, columns, protected)\n--\n\n"
     "Register all columns in a table at once. Returns a list of pair_ids."},
    {"get_name", FASTCALL(t_get_name), kFast,
     "get_name($self, pair_id)\n--\n\n"
     "Look up the (table, column) name for a pair_id."},
    {"get_id", FASTCALL(t_get_id), kFast,
     "get_id($self, table, column)\n--\n\n"
     "Look up the pair_id for a (table, column) name."},
    {"mark_table_protected", FASTCALL(t_mark_table_protected), kFast,
     "mark_table_protected($self, table)\n--\n\n"
     "Mark an entire table as protected."},
    {"is_protected", FASTCALL(t_is_protected), kFast,
     "is_protected($self, table, column=None)\n--\n\n"
     "Check whether a table (or specific column within it) is marked protected."},
    {"encode", FASTCALL(t_encode), kFast,
     "encode($self, pairs, entity, chain, taint, depth)\n--\n\n"
     "Encode a provenance word from its constituent parts."},
    {"decode_full", FASTCALL(t_decode_full), kFast,
     "decode_full($self, prov)\n--\n\n"
     "Decode a provenance word into a Python dict with keys:\n"
     "pairs, entity, chain, taint, depth, mode."},
    {"decode", FASTCALL(t_decode), kFast,
     "decode($self, prov)\n--\n\n"
     "Decode only the pair_ids from a provenance word."},
    {"combine", FASTCALL(t_combine), kFast,
     "combine($self, prov_a, prov_b, op)\n--\n\n"
     "Combine two provenance words under the given operation code."},
    {"update_chain", FASTCALL(t_update_chain), kFast,
     "update_chain($self, prov, op)\n--\n\n"
     "Append an operation to the chain of a single provenance word."},
    {"explain", FASTCALL(t_explain), kFast,
     "explain($self, prov)\n--\n\n"
     "Explain a provenance word as a list of (table, column) names."},
    {"has_protected", FASTCALL(t_has_protected), kFast,
     "has_protected($self, prov)\n--\n\n"
     "Return True if the provenance word references any protected column."},
    {"contains", FASTCALL(t_contains), kFast,
     "contains($self, prov, pair_id)\n--\n\n"
     "Return True if the provenance word contains the given pair_id."},
    {"dense_entries", FASTCALL(t_dense_entries), kFast,
     "dense_entries($self)\n--\n\n"
     "List every entry of the dense registry as (signature, pairs, entity, chain) tuples.\n\n"
     "pairs is a tuple of ascending ints; the list is in ascending order of signature. The\n"
     "entries are copied under the registry's shared lock. Passing them to another tracker's\n"
     "adopt_dense_many makes every dense word of this tracker decode there as it does here."},
    {"adopt_dense", FASTCALL(t_adopt_dense), kFast,
     "adopt_dense($self, signature, pairs, entity, chain)\n--\n\n"
     "Store a dense entry at exactly the given signature, as another tracker holds it.\n\n"
     "Afterwards a dense word with that signature decodes to (pairs, entity, chain) here, and\n"
     "encoding that entry here gives that signature. Nothing happens when the signature already\n"
     "holds this entry. ValueError, with nothing stored, when the signature holds a different\n"
     "entry, the entry is held under another signature, the signature is not below 2**26, or\n"
     "pairs has fewer than four ids, ids that are not ascending and distinct, or an id outside\n"
     "0-511. Ids need not be registered in this tracker (encode does not ask that either).\n"
     "entity and chain are uint32 (OverflowError otherwise)."},
    {"adopt_dense_many", FASTCALL(t_adopt_dense_many), kFast,
     "adopt_dense_many($self, entries)\n--\n\n"
     "adopt_dense for each (signature, pairs, entity, chain) of a sequence, all or nothing.\n\n"
     "Every entry is checked, against the registry and against the entries before it, under\n"
     "one lock; if one fails (ValueError naming it as 'entry i'), none is stored."},
    {"is_tainted", FASTCALL(s_is_tainted), kFast | METH_STATIC,
     "is_tainted(prov)\n--\n\n"
     "Return True if the taint bit is set on a provenance word."},
    {"get_depth", FASTCALL(s_get_depth), kFast | METH_STATIC,
     "get_depth(prov)\n--\n\n"
     "Extract the chain depth from a provenance word."},
    {"risk_score", FASTCALL(s_risk_score), kFast | METH_STATIC,
     "risk_score(prov)\n--\n\n"
     "Compute a risk score in [0.0, 1.0] for a provenance word."},
    {"read_header", FASTCALL(s_read_header), kFast | METH_STATIC,
     "read_header(prov)\n--\n\n"
     "Read the 2-bit header from a provenance word.\n"
     "Returns (mode, taint_bit_set, depth)."},
    {nullptr, nullptr, 0, nullptr},
};

// This table is not set as the module's m_methods. create_module walks it up to the null entry and
// adds each function in turn, so that the function's name also goes into __all__.
PyMethodDef module_functions[] = {
    {"combine_batch", FASTCALL(f_combine_batch), kFast,
     "combine_batch(tracker, prov_a, prov_b, op)\n--\n\n"
     "Combine two provenance arrays element-wise under a single op code.\n"
     "Replaces the per-row Python loop in TrackedSeries._binop().\n\n"
     "prov_a and prov_b are contiguous 1-D uint32 arrays. The result is a new uint32 array of\n"
     "length min(len(prov_a), len(prov_b)) with out[i] = tracker.combine(prov_a[i], prov_b[i], op);\n"
     "elements beyond the shorter input are ignored. The word 0 is the identity of each element.\n"
     "Results with four or more pairs add entries to the tracker's dense registry. The call keeps\n"
     "the interpreter lock and a shared borrow of the tracker for the whole loop."},
    {"update_chain_batch", FASTCALL(f_update_chain_batch), kFast,
     "update_chain_batch(tracker, prov, op)\n--\n\n"
     "Apply a unary chain operation to every element of a provenance array.\n"
     "Replaces the per-row Python loop in TrackedSeries._unop().\n\n"
     "The result is a new uint32 array of the same length with out[i] =\n"
     "tracker.update_chain(prov[i], op). The call keeps the interpreter lock and a shared borrow\n"
     "of the tracker for the whole loop."},
    {"encode_source_column", FASTCALL(f_encode_source_column), kFast,
     "encode_source_column(tracker, pair_id, entity_hashes, taint)\n--\n\n"
     "Encode an entire source column in one call.\n\n"
     "Used by wrap_dataframe(). Returns a new uint32 array with one word per entity hash: the\n"
     "single pair pair_id, entity entity_hashes[i] & 0xFF, chain 0, depth 0, and the taint bit\n"
     "when taint is true. pair_id must be 0-511 (OverflowError otherwise), but it is not checked\n"
     "against the registry. The call keeps the interpreter lock and a shared borrow of the\n"
     "tracker for the whole loop."},
    {"is_tainted_batch", FASTCALL(f_is_tainted_batch), kFast,
     "is_tainted_batch(prov)\n--\n\n"
     "Check the taint bit for every element of a provenance array.\n"
     "Returns a boolean NumPy array.\n\n"
     "Needs no tracker. The input is copied a block at a time into a private buffer, and each\n"
     "block's taint bits are read with the interpreter lock released, so the caller's array is\n"
     "never read while other Python threads run. The lock is held again to return the array."},
    {"risk_score_batch", FASTCALL(f_risk_score_batch), kFast,
     "risk_score_batch(prov)\n--\n\n"
     "Compute a risk score in [0.0, 1.0] for every element of a provenance array.\n\n"
     "Returns a new float64 array: 0.0 for an untainted word, otherwise 1 / (1 + depth). Needs no\n"
     "tracker. The input is copied a block at a time into a private buffer, and each block is\n"
     "scored with the interpreter lock released, so the caller's array is never read while\n"
     "other Python threads run. The lock is held again to return the array."},
    {"explain_batch", FASTCALL(f_explain_batch), kFast,
     "explain_batch(tracker, prov)\n--\n\n"
     "Explain every element of a provenance array.\n"
     "Returns a list of lists of (table, column) tuples.\n\n"
     "Entry i is what tracker.explain(prov[i]) returns. The call keeps the interpreter lock for\n"
     "the whole loop, since it creates Python strings for every element."},
    {"aggregate_batch", FASTCALL(f_aggregate_batch), kFast,
     "aggregate_batch(tracker, words, groups, n_groups, op)\n--\n\n"
     "Aggregate a provenance array by group: one word per group.\n"
     "Replaces the per-group Python loop in groupby aggregations.\n\n"
     "words is a contiguous 1-D uint32 array and groups a contiguous 1-D int64 array of the same\n"
     "length (ValueError otherwise) that gives each row's group, 0 to n_groups - 1; a row whose\n"
     "code is negative belongs to no group, and a code of n_groups or more raises ValueError\n"
     "before anything is done. The result is a new uint32 array of n_groups words. Word g\n"
     "combines the nonzero words of group g under op as combine does two: pairs by union, taint\n"
     "by OR, depth max + 1 up to 7, entity by XOR of all of them, chain (op + XOR of their chains\n"
     "* 31) cut to the result's width. A group with no nonzero word gets 0, a group of one word w\n"
     "gets tracker.update_chain(w, op), and a group of two nonzero words a and b gets\n"
     "tracker.combine(a, b, op). Every word is read as the tracker's dense registry stood when\n"
     "the call began; then the results are encoded in group order, those with four or more pairs\n"
     "adding entries to the registry. The call keeps the interpreter lock and a shared borrow of\n"
     "the tracker for the whole loop."},
    {"aggregate_columns", FASTCALL(f_aggregate_columns), kFast,
     "aggregate_columns(tracker, columns, keys, groups, n_groups, op)\n--\n\n"
     "Aggregate several provenance arrays by the same groups and group keys: one array per column.\n"
     "Replaces one aggregate_batch call per result column of a groupby aggregation.\n\n"
     "columns and keys are sequences (lists or tuples; either may be empty) of contiguous 1-D\n"
     "uint32 arrays with one word per row of groups, the contiguous 1-D int64 array of group codes\n"
     "that aggregate_batch takes; a length that differs, or a code of n_groups or more, raises\n"
     "ValueError before anything is done. Returns a list of new uint32 arrays of n_groups words, one\n"
     "per column: result i is what aggregate_batch(tracker, concatenate([columns[i], *keys]),\n"
     "tile(groups, 1 + len(keys)), n_groups, op) gives, the keys' words folded into every column's\n"
     "groups. The keys are read once for all the columns, and nothing is concatenated.\n"
     "Every word of every column and key is read as the tracker's dense registry stood when the\n"
     "call began; then the results are encoded column by column, each in group order. The words\n"
     "and the registry's entries are therefore those of one aggregate_batch call per column in\n"
     "turn, except in one case: a mode-11 word in the inputs whose signature the registry did not\n"
     "hold when the call began, and which a result of an earlier column takes. It stays a word of\n"
     "no pairs for every column here, as for every group of one aggregate_batch call, where a\n"
     "later aggregate_batch call would read it as that result. No columns give an empty list,\n"
     "after the same checks. The call keeps the interpreter lock and a shared borrow of the\n"
     "tracker for the whole loop."},
    {"fold_columns", FASTCALL(f_fold_columns), kFast,
     "fold_columns(tracker, columns, keys, groups, n_groups)\n--\n\n"
     "Fold several provenance arrays by group, as aggregate_columns does before it encodes.\n"
     "For the rows of one part of a frame: unite_folds unites the folds of all parts, and\n"
     "encode_folds encodes them into aggregate_columns' words.\n\n"
     "The arguments are aggregate_columns' but op, with the same checks and errors. Returns a\n"
     "list with one fold per column: a (header, entity, chain, offsets, ids) tuple of new arrays\n"
     "of dtype uint32, uint32, uint32, int64 and uint32. For group g, header[g] holds the bits of\n"
     "word >> 16 that a group keeps: 0x8000 when the group holds a nonzero word, the taint bit\n"
     "0x2000 if any of them is tainted, and their highest depth in the bits 0x1C00; it is 0 for a\n"
     "group that holds none. entity[g] is the XOR of its words' entities, chain[g] the XOR of\n"
     "their chains cut to 16 bits, and ids[offsets[g]:offsets[g + 1]] the union of their pair ids,\n"
     "ascending; offsets has n_groups + 1 entries, from 0 to len(ids). Every word is read as the\n"
     "tracker's dense registry stands, and nothing is stored in it. Then\n"
     "encode_folds(tracker, fold, op) for each column's fold in turn gives what\n"
     "aggregate_columns(tracker, columns, keys, groups, n_groups, op) gives, word for word and\n"
     "dense entry for dense entry. The call keeps the interpreter lock and a shared borrow of the\n"
     "tracker while it folds."},
    {"unite_folds", FASTCALL(f_unite_folds), kFast,
     "unite_folds(parts, codes, n_groups)\n--\n\n"
     "Unite the folds of several parts of a frame into one fold of n_groups groups.\n\n"
     "parts is a sequence of (header, entity, chain, offsets, ids) tuples as fold_columns and\n"
     "unite_folds give them (contiguous 1-D arrays of dtype uint32, uint32, uint32, int64 and\n"
     "uint32), and codes a sequence with one contiguous 1-D int64 array per part, one code per\n"
     "group of the part: group g of parts[i] goes into group codes[i][g] of the result, or\n"
     "nowhere when that code is negative. A group of the result takes the union of the pair ids\n"
     "of the groups it is given, the XOR of their entities and chains, the OR of their taint, the\n"
     "highest of their depths, and is held when any of them is. The result is a new tuple of the\n"
     "same layout, the fold of all the parts' rows under the result's group codes, however the\n"
     "rows were split into parts and the parts into calls. ValueError, before anything is done,\n"
     "when parts and codes differ in length, a part's codes do not match its groups, a code is\n"
     "n_groups or more, or a part is not a fold: arrays of different lengths, offsets that do\n"
     "not rise from 0 to len(ids), a group's ids not ascending and distinct, an id past 65535,\n"
     "bits in a header other than those fold_columns sets, a chain past 16 bits, or a group\n"
     "with no held bit that has anything. Needs no tracker; the parts are copied, and then united with\n"
     "the interpreter lock released."},
    {"encode_folds", FASTCALL(f_encode_folds), kFast,
     "encode_folds(tracker, fold, op)\n--\n\n"
     "Encode a fold into one provenance word per group, as aggregate_columns encodes them.\n\n"
     "fold is a (header, entity, chain, offsets, ids) tuple as fold_columns and unite_folds give\n"
     "it, checked as unite_folds checks a part (ValueError before anything is stored). Returns a\n"
     "new uint32 array: 0 for a group that holds no nonzero word, otherwise the group's word under\n"
     "op (depth + 1, chain op + chain * 31, cut to the result's width), the groups encoded in\n"
     "order, those with four or more pairs adding entries to the tracker's dense registry. The\n"
     "call keeps the interpreter lock and a shared borrow of the tracker for the whole loop."},
    {"dense_signature_batch", FASTCALL(f_dense_signature_batch), kFast,
     "dense_signature_batch(words)\n--\n\n"
     "The dense signature of every element of a provenance array.\n\n"
     "Returns a new uint32 array: the low 26 bits of each dense word (mode 11, the top two bits\n"
     "set), and 0xFFFFFFFF for every other word. Needs no tracker; the input is read as\n"
     "is_tainted_batch reads it."},
    {"replace_dense_signatures", FASTCALL(f_replace_dense_signatures), kFast,
     "replace_dense_signatures(words, old_sigs, new_sigs)\n--\n\n"
     "Rewrite the signatures of dense words: old_sigs[j] becomes new_sigs[j].\n\n"
     "All three are contiguous 1-D uint32 arrays. Returns a new uint32 array in which every\n"
     "dense word whose signature is in old_sigs has the matching new signature, with its mode,\n"
     "taint and depth bits kept; every other word is copied as it is. The replacement is\n"
     "simultaneous, so signatures can trade places. ValueError when old_sigs and new_sigs differ\n"
     "in length, a signature in either is 2**26 or more, or an old signature is given two\n"
     "different new ones. Needs no tracker."},
    {nullptr, nullptr, 0, nullptr},
};

// Only these four slots are set. With no GC slots the type does not take part in cyclic garbage
// collection.
PyType_Slot tracker_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "NativeProvenanceTracker()\n--\n\n"
                    "The native provenance tracker: the registry of (table, column) pairs, their\n"
                    "protection marks and the dense signature registry, with the KORVAL-32 codec\n"
                    "and algebra over them.")},
    {Py_tp_new, reinterpret_cast<void*>(tracker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tracker_dealloc)},
    {Py_tp_methods, tracker_methods},
    {0, nullptr},
};

// The values are: the qualified name, the basic size of a TrackerObject, no per-item size, and
// default flags. Without Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyType_Spec tracker_spec = {
    "tallyra._korval32.NativeProvenanceTracker",
    sizeof(TrackerObject),
    0,
    Py_TPFLAGS_DEFAULT,
    tracker_slots,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_korval32",
    "KORVAL-32 provenance words: the native tracker, its batch operations and operation codes.",
    0,  // no per-module state; a non-negative size makes every interpreter call PyInit
    nullptr,  // the functions are added in order by create_module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Holds its own reference, so a repeated PyInit in the main interpreter returns the same module
// instead of building a second one.
PyObject* the_module = nullptr;

PyObject* create_module() {
  // The Refs release everything built so far if any later step fails.
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // Collects each name passed to add in order, and becomes the module's __all__.
  Ref all(PyList_New(0));
  if (!all) return nullptr;
  // add takes ownership of value. A null value, from a failed creation with its error set, makes
  // add return false, as does a failure to add or record the name.
  auto add = [&](const char* name, PyObject* value) {  // steals value
    Ref v(value);
    if (!v || PyModule_AddObjectRef(module.get(), name, v.get()) < 0) return false;
    Ref key(PyUnicode_FromString(name));
    return key && PyList_Append(all.get(), key.get()) == 0;
  };

  Ref type(PyType_FromSpec(&tracker_spec));
  if (!type) return nullptr;
  // add consumes one reference. The type Ref keeps its own until it moves into tracker_type.
  if (!add("NativeProvenanceTracker", Py_NewRef(type.get()))) return nullptr;
  if (!add("NodeLog", korval_make_nodelog_type())) return nullptr;
  // Passed as each function's module name, which is what __module__ reports for them.
  Ref module_name(PyUnicode_FromString("tallyra._korval32"));
  if (!module_name) return nullptr;
  for (PyMethodDef* f = module_functions; f->ml_name; ++f) {
    // self is bound to the module, which is why the module functions receive it as self and ignore
    // it.
    if (!add(f->ml_name, PyCFunction_NewEx(f, module.get(), module_name.get()))) return nullptr;
  }
  // Each named operation code becomes a module-level int and is listed in __all__.
  for (const korval::OpName& op : korval::kOpNames) {
    if (!add(op.name, PyLong_FromUnsignedLong(op.value))) return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;

  // InternalError derives directly from BaseException, so handlers for Exception do not catch it.
  Ref internal(PyErr_NewExceptionWithDoc(
      "tallyra._korval32.InternalError",
      "A broken internal check of the native core, such as the limit of 512 pairs per tracker.\n"
      "It derives from BaseException, not Exception.",
      PyExc_BaseException, nullptr));
  if (!internal || PyModule_AddObjectRef(module.get(), "InternalError", internal.get()) < 0) {
    return nullptr;
  }
  // The statics are set only once every step has succeeded. A failed build leaves tracker_type and
  // internal_error as they were.
  tracker_type = reinterpret_cast<PyTypeObject*>(type.release());
  pyarg::internal_error = internal.release();
  return module.release();
}

PyObject* init_module() {
  // The module keeps its type and NumPy's objects in process-wide statics, so it lives in one
  // interpreter only: the main one, whose id is always 0. Deciding by that rather than by
  // whichever interpreter imports first means that a sub-interpreter that tries first is
  // refused without leaving the main interpreter unable to import the module later.
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  // A negative id means the lookup failed and left its error set.
  if (id < 0) return nullptr;
  if (id != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "tallyra._korval32 does not support sub-interpreters: it can only be "
                    "imported in the main interpreter");
    return nullptr;
  }
  // A repeated PyInit in the main interpreter returns another reference to the module already
  // built.
  if (the_module) return Py_NewRef(the_module);
  PyObject* module = create_module();
  if (!module) return nullptr;
  // the_module keeps a reference of its own, and the caller receives the one create_module
  // returned.
  the_module = Py_NewRef(module);
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit__korval32(void) {
  // Module initialization also goes through guarded, so a C++ exception during import becomes a
  // Python error instead of crossing into the interpreter.
  return pyarg::guarded(init_module);
}
