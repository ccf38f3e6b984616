// tallyra._korval32.NodeLog: the Python face of the DAG's native node log. Converts and checks
// arguments, calls the core and boxes its results; the log's rules live in the core (dag.cpp).
#include "nodelog.hpp"

#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dag.hpp"
#include "pyarg.hpp"

namespace {

using pyarg::Ref;
using pyarg::Where;
using pyarg::guarded;
using pyarg::to_i64;

// Instance layout: the Python object header followed by an owned pointer to the core log. The
// pointer is set to a new log in log_new and deleted in log_dealloc, so each Python object has its
// own log.
struct LogObject {
  PyObject_HEAD
  korval::NodeLog* log;
};

// Every method and getter reaches the core through this cast. It assumes `self` is an instance of
// this type whose log was built, which holds once log_new has succeeded.
korval::NodeLog& log_of(PyObject* self) { return *reinterpret_cast<LogObject*>(self)->log; }

// Construction takes no arguments at all, positional or keyword. Memory comes from the type's own
// tp_alloc slot, read with PyType_GetSlot because the type is built from a spec. The core log is
// created only after the Python object exists.
PyObject* log_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "NodeLog() takes no arguments");
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref self(alloc(type, 0));
  if (!self) return nullptr;
  LogObject* o = reinterpret_cast<LogObject*>(self.get());
  // Nulled before the core allocation so that, if `new` throws, dropping `self` runs log_dealloc,
  // whose delete of a null pointer does nothing.
  o->log = nullptr;
  // If `new` throws bad_alloc, guarded reports MemoryError and the still-owned Ref releases the
  // half-built object.
  return guarded([&]() -> PyObject* {
    o->log = new korval::NodeLog();
    return self.release();
  });
}

// The core log is destroyed first, while the object is still valid, then the memory is returned
// through the type's tp_free slot.
void log_dealloc(PyObject* self) {
  delete reinterpret_cast<LogObject*>(self)->log;
  // The type is read before freeing, since `self` must not be touched once free_fn has run.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of a heap type hold a reference to their type, so each dealloc gives one back.
  Py_DECREF(type);
}

// ---- conversions -----------------------------------------------------------------------------

bool to_kind(PyObject* obj, const Where& w, korval::NodeKind& out) {
  // TypeError from to_i64 passes through unchanged. OverflowError is rewritten as ValueError, so
  // any integer outside 1..8 is a ValueError: 9 gives "... 1 to 8, not 9", while 2**70 gives the
  // message without the number.
  std::int64_t v = 0;
  if (!to_i64(obj, w, v)) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s must be a node kind, 1 to 8", w.text().c_str());
    }
    return false;
  }
  if (v < 1 || v > 8) {
    PyErr_Format(PyExc_ValueError, "%s must be a node kind, 1 to 8, not %lld", w.text().c_str(),
                 static_cast<long long>(v));
    return false;
  }
  // The range check above means only the integers 1 to 8 ever reach this cast.
  out = static_cast<korval::NodeKind>(v);
  return true;
}

// The bound on held nodes: any int >= 0; one past 64 bits is no bound at all.
bool to_bound(PyObject* obj, const Where& w, std::int64_t& out) {
  // Three cases. An int64 value must be >= 0. Any too-large positive int, e.g. 2**64, is clamped
  // to INT64_MAX. Any too-large negative int, e.g. -2**70, is a ValueError like a small negative
  // one. Non-integers keep their TypeError.
  if (!to_i64(obj, w, out)) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    Ref zero(PyLong_FromLong(0));
    if (!zero) return false;
    // The result is -1 when the comparison itself raised, and that error is returned as is.
    const int positive = PyObject_RichCompareBool(obj, zero.get(), Py_GT);
    if (positive < 0) return false;
    if (!positive) {
      PyErr_Format(PyExc_ValueError, "%s must not be negative", w.text().c_str());
      return false;
    }
    out = std::numeric_limits<std::int64_t>::max();
    return true;
  }
  if (out < 0) {
    PyErr_Format(PyExc_ValueError, "%s must not be negative, not %lld", w.text().c_str(),
                 static_cast<long long>(out));
    return false;
  }
  return true;
}

// A null slot means parse found the optional argument omitted, which reads as false. Otherwise
// only a Python or NumPy bool is accepted, so 0 and 1 are refused.
bool to_flag_opt(PyObject* obj, const Where& w, bool& out) {
  out = false;
  return !obj || pyarg::to_flag(obj, w, out);
}

// Example message: "add_step() argument 'inputs' item 2 has 3 items, expected 5 (one id per
// word)".
bool check_length(std::size_t got, std::size_t want, const Where& w, const char* what) {
  if (got == want) return true;
  PyErr_Format(PyExc_ValueError, "%s has %zu items, expected %zu (%s)", w.text().c_str(), got,
               want, what);
  return false;
}

// Imports NumPy on the first call and caches numpy.int64 as a new reference. If the import or the
// attribute lookup fails, nothing is cached, the error stays set, and the next call tries again.
PyObject* int64_dtype() {
  static PyObject* cached = nullptr;
  if (cached) return cached;
  Ref np(PyImport_ImportModule("numpy"));
  if (!np) return nullptr;
  cached = PyObject_GetAttrString(np.get(), "int64");  // kept for the life of the process
  return cached;
}

// A new 1-D NumPy array holding a copy of `values`.
template <class T>
PyObject* array_of(std::span<const T> values) {
  // The dtype is picked at compile time: uint32 comes from pyarg's NumPy cache, int64 from
  // int64_dtype. Any other element type fails the static_assert. The values are copied into a
  // fresh contiguous buffer, and finish closes that buffer before handing the array out.
  PyObject* dtype = nullptr;
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    const pyarg::Numpy* np = pyarg::numpy();
    dtype = np ? np->uint32 : nullptr;
  } else {
    static_assert(std::is_same_v<T, std::int64_t>);
    dtype = int64_dtype();
  }
  if (!dtype) return nullptr;
  pyarg::NewArray out;
  if (!out.create(values.size(), dtype)) return nullptr;
  // memcpy is skipped for an empty span because its data pointer may be null, and passing null to
  // memcpy is undefined even for zero bytes.
  if (!values.empty()) std::memcpy(out.data<T>(), values.data(), values.size() * sizeof(T));
  return out.finish();
}

template <class T>
PyObject* array_of(const std::vector<T>& values) {
  // A separate overload, since template deduction does not turn a vector into a span<const T>.
  return array_of(std::span<const T>(values));
}

// A new (rows, columns.size()) NumPy array whose column c is columns[c].
template <class T, std::size_t N>
PyObject* table_of(std::size_t rows, const std::vector<T>* const (&columns)[N]) {
  // Interleaves the columns row by row: with rows = 2 and columns a, b, c, flat is a0 b0 c0 a1 b1
  // c1, reshaped to (2, 3). Each column must hold at least `rows` items. With rows = 0 the result
  // is a (0, N) array.
  std::vector<T> flat(rows * N);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < N; ++c) flat[r * N + c] = (*columns[c])[r];
  }
  Ref array(array_of(flat));
  if (!array) return nullptr;
  // "(nn)" packs the two Py_ssize_t values into one shape tuple. The array returned is reshape's
  // result; the flat array's own reference is dropped by its Ref.
  return PyObject_CallMethod(array.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(rows),
                             static_cast<Py_ssize_t>(N));
}

// PyList_SetItem steals each new int. On a failure part-way, the Ref frees the partly filled list,
// whose unset slots are null.
PyObject* id_list(const std::vector<std::int64_t>& ids) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = PyLong_FromLongLong(ids[i]);
    if (!v) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// ---- writers ---------------------------------------------------------------------------------

#define FASTCALL_ARGS PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

// Names in positional order; each Params below gives how many of them exist and how many leading
// ones are required.
constexpr const char* kAddStep[] = {"kind", "op", "words", "inputs", "max_nodes", "is_protected"};
constexpr const char* kAddRagged[] = {"kind",  "op",        "words",       "offsets",
                                      "flat", "max_nodes", "is_protected"};
constexpr const char* kAddNode[] = {"kind", "op", "word", "inputs", "max_nodes", "is_protected"};
constexpr const char* kId[] = {"id"};
constexpr const char* kIndex[] = {"index"};
constexpr const char* kWord[] = {"word"};
constexpr const char* kRoot[] = {"root"};
constexpr const char* kDistinct[] = {"first_step", "stop_step"};

// Scalars and `words` are converted first, then each item of `inputs` as an int64 array view, then
// the bound and the flag. Contiguity and lengths are checked only after every conversion, so type
// errors are reported first. The binding allocates the int64 output and the core writes one id per
// row into it.
PyObject* m_add_step(FASTCALL_ARGS) {
  // Five required arguments; only is_protected may be omitted.
  static constexpr pyarg::Params p{"add_step", kAddStep, 6, 5};
  PyObject* a[6];
  korval::NodeKind kind{};
  std::uint32_t op = 0;
  pyarg::WordArray words;
  std::int64_t bound = 0;
  bool prot = false;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_kind(a[0], {p.fn, "kind"}, kind) ||
      !pyarg::to_u32(a[1], {p.fn, "op"}, op) || !words.convert(a[2], {p.fn, "words"})) {
    return nullptr;
  }
  PyObject* seq = a[3];
  // An exact tuple or list, or a subclass of either; other sequences, NumPy arrays included, are
  // refused.
  if (!PyTuple_Check(seq) && !PyList_Check(seq)) {
    return pyarg::type_error(std::string(p.fn) +
                             "() argument 'inputs' must be a tuple or list of int64 arrays, not " +
                             pyarg::type_name(seq));
  }
  const Py_ssize_t k = PySequence_Size(seq);
  if (k < 0) return nullptr;
  std::vector<Ref> items;  // the list's items, held while their buffers are read
  // Sized once up front: ArrayOf can be neither copied nor moved, so this vector must never grow.
  std::vector<pyarg::Int64Array> inputs(static_cast<std::size_t>(k));
  for (Py_ssize_t i = 0; i < k; ++i) {
    items.emplace_back(PySequence_GetItem(seq, i));
    if (!items.back()) return nullptr;
    // The error location reads "add_step() argument 'inputs' item i".
    if (!inputs[static_cast<std::size_t>(i)].convert(items.back().get(), Where{p.fn, "inputs"}.at(i))) {
      return nullptr;
    }
  }
  if (!to_bound(a[4], {p.fn, "max_nodes"}, bound) ||
      !to_flag_opt(a[5], {p.fn, "is_protected"}, prot) || !words.check_contiguous()) {
    return nullptr;
  }
  // Each input array must have exactly n ids, where n is the number of words. With no input
  // arrays, spans stays empty.
  const std::size_t n = words.size();
  std::vector<std::span<const std::int64_t>> spans;
  for (Py_ssize_t i = 0; i < k; ++i) {
    const pyarg::Int64Array& in = inputs[static_cast<std::size_t>(i)];
    if (!in.check_contiguous() ||
        !check_length(in.size(), n, Where{p.fn, "inputs"}.at(i), "one id per word")) {
      return nullptr;
    }
    spans.emplace_back(in.data(), n);
  }
  PyObject* dtype = int64_dtype();
  if (!dtype) return nullptr;
  pyarg::NewArray out;
  // The output buffer stays open until finish, so the core's writes through the span below land in
  // the array that is returned.
  if (!out.create(n, dtype)) return nullptr;
  return guarded([&]() -> PyObject* {
    const std::int64_t created = log_of(self).add_step(
        kind, op, {words.data(), n}, spans, bound, {out.data<std::int64_t>(), n}, prot);
    Ref ids(out.finish());
    Ref count(PyLong_FromLongLong(created));
    if (!ids || !count) return nullptr;
    // PyTuple_Pack takes its own references; the two Refs drop theirs on return.
    return PyTuple_Pack(2, count.get(), ids.get());
  });
}

// All conversions and checks sit in one short-circuit chain. The binding checks only that offsets
// has len(words) + 1 entries, e.g. 4 for 3 words. The other offset rules are left to the core,
// which reports them by throwing.
PyObject* m_add_ragged(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"add_ragged", kAddRagged, 7, 6};
  PyObject* a[7];
  korval::NodeKind kind{};
  std::uint32_t op = 0;
  pyarg::WordArray words;
  pyarg::Int64Array offsets, flat;
  std::int64_t bound = 0;
  bool prot = false;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_kind(a[0], {p.fn, "kind"}, kind) ||
      !pyarg::to_u32(a[1], {p.fn, "op"}, op) || !words.convert(a[2], {p.fn, "words"}) ||
      !offsets.convert(a[3], {p.fn, "offsets"}) || !flat.convert(a[4], {p.fn, "flat"}) ||
      !to_bound(a[5], {p.fn, "max_nodes"}, bound) ||
      !to_flag_opt(a[6], {p.fn, "is_protected"}, prot) || !words.check_contiguous() ||
      !offsets.check_contiguous() || !flat.check_contiguous() ||
      !check_length(offsets.size(), words.size() + 1, {p.fn, "offsets"}, "one per word plus one")) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    return PyLong_FromLongLong(log_of(self).add_ragged(kind, op, {words.data(), words.size()},
                                                       {offsets.data(), offsets.size()},
                                                       {flat.data(), flat.size()}, bound, prot));
  });
}

// Unlike add_step, `inputs` here is any non-str sequence of ints, converted item by item with
// to_i64 into an owned vector.
PyObject* m_add_node(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"add_node", kAddNode, 6, 5};
  PyObject* a[6];
  korval::NodeKind kind{};
  std::uint32_t op = 0, word = 0;
  std::vector<std::int64_t> inputs;
  std::int64_t bound = 0;
  bool prot = false;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !to_kind(a[0], {p.fn, "kind"}, kind) ||
      !pyarg::to_u32(a[1], {p.fn, "op"}, op) || !pyarg::to_u32(a[2], {p.fn, "word"}, word) ||
      !pyarg::to_vector<std::int64_t>(a[3], {p.fn, "inputs"}, "int", to_i64, inputs) ||
      !to_bound(a[4], {p.fn, "max_nodes"}, bound) ||
      !to_flag_opt(a[5], {p.fn, "is_protected"}, prot)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    return PyLong_FromLongLong(log_of(self).add_node(kind, op, word, inputs, bound, prot));
  });
}

PyObject* m_evict_pass(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"evict_pass", nullptr, 0, 0};
  // With count 0, parse refuses any argument and never writes to the null slot array.
  if (!pyarg::parse(p, args, nargs, kwnames, nullptr)) return nullptr;
  return guarded([&]() -> PyObject* { return PyLong_FromLongLong(log_of(self).evict_pass()); });
}

// ---- readers ---------------------------------------------------------------------------------

// The single id argument of a reader.
bool one_id(const pyarg::Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            std::int64_t& id) {
  // Reads one required argument and converts it to int64. The error names the parameter through
  // p.names[0], so the same helper serves both "id" and "root".
  PyObject* a[1];
  return pyarg::parse(p, args, nargs, kwnames, a) && to_i64(a[0], {p.fn, p.names[0]}, id);
}

// Any int64 id is passed to the core, negatives included; the core's answer decides the bool.
PyObject* m_holds(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"holds", kId, 1, 1};
  std::int64_t id = 0;
  if (!one_id(p, args, nargs, kwnames, id)) return nullptr;
  return guarded([&]() -> PyObject* { return PyBool_FromLong(log_of(self).holds(id)); });
}

// Looks the id up as a (step, position) pair, then reads the step under its lock. A position below
// the step's `dropped` count has been evicted and yields None. `flagged` is true when the step was
// logged protected or the word has that bit set. Inputs are fetched with a second call after the
// step read.
PyObject* m_node(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"node", kId, 1, 1};
  std::int64_t id = 0;
  if (!one_id(p, args, nargs, kwnames, id)) return nullptr;
  return guarded([&]() -> PyObject* {
    korval::NodeLog& log = log_of(self);
    const auto at = log.locate(id);
    if (!at) Py_RETURN_NONE;
    bool held = false;
    korval::NodeKind kind{};
    std::uint32_t op = 0, word = 0;
    bool flagged = false;
    log.read_step(at->first, [&](const korval::StepView& v) {
      if (at->second < v.dropped) return;  // dropped since it was located
      held = true;
      kind = v.kind;
      op = v.op;
      word = v.words[static_cast<std::size_t>(at->second)];
      flagged = v.is_protected || (word & 0x20000000u) != 0;
    });
    if (!held) Py_RETURN_NONE;
    Ref inputs(id_list(log.inputs_of(id)));
    if (!inputs) return nullptr;
    return Py_BuildValue("(IIIONnL)", static_cast<unsigned>(kind), op, word, inputs.get(),
                         PyBool_FromLong(flagged), static_cast<Py_ssize_t>(at->first),
                         static_cast<long long>(at->second));
  });
}

// Same and Range columns are reported as (tag, start) only. An Array column copies exactly `count`
// ids, so c.ids must hold at least that many.
PyObject* column_object(const korval::InputColumn& c, std::int64_t count) {
  switch (c.form) {
    case korval::InputColumn::Form::Same:
      return Py_BuildValue("(sL)", "same", static_cast<long long>(c.start));
    case korval::InputColumn::Form::Range:
      return Py_BuildValue("(sL)", "range", static_cast<long long>(c.start));
    case korval::InputColumn::Form::Array: {
      Ref ids(array_of(std::span<const std::int64_t>(c.ids.data(), static_cast<std::size_t>(count))));
      if (!ids) return nullptr;
      return Py_BuildValue("(sO)", "array", ids.get());
    }
  }
  return nullptr;
}

// A negative index returns None rather than an error, like a missing step. The callback may not
// run at all, for a missing or compacted step; `result` then stays empty and the method returns
// None.
PyObject* m_step(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"step", kIndex, 1, 1};
  PyObject* a[1];
  std::uint64_t index = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a)) return nullptr;
  std::int64_t signed_index = 0;
  if (!to_i64(a[0], {p.fn, "index"}, signed_index)) return nullptr;
  if (signed_index < 0) Py_RETURN_NONE;
  index = static_cast<std::uint64_t>(signed_index);
  return guarded([&]() -> PyObject* {
    Ref result;
    bool failed = false;
    log_of(self).read_step(static_cast<std::size_t>(index), [&](const korval::StepView& v) {
      // Python objects are made under the log's shared lock: nothing here calls back into it.
      Ref d(PyDict_New());
      // The callback returns void, so failures are recorded in `failed`; the Python exception
      // raised inside stays set until guarded's body returns nullptr.
      if (!d) return void(failed = true);
      // The Ref takes ownership even when an earlier key failed, so every new value is released.
      // PyDict_SetItemString does not steal the value, so the Ref's drop is still needed.
      auto set = [&](const char* key, PyObject* value) {  // steals value
        Ref v(value);
        if (failed || !v || PyDict_SetItemString(d.get(), key, v.get()) < 0) failed = true;
      };
      set("first_id", PyLong_FromLongLong(v.first_id));
      set("count", PyLong_FromLongLong(v.count));
      set("dropped", PyLong_FromLongLong(v.dropped));
      set("kind", PyLong_FromLong(static_cast<long>(v.kind)));
      set("op", PyLong_FromUnsignedLong(v.op));
      set("is_protected", PyBool_FromLong(v.is_protected));
      set("words", array_of(v.words));
      // A ragged step reports inputs as None, with offsets and flat. A column step reports a list
      // with one column object per input position.
      if (v.ragged()) {
        set("inputs", Py_NewRef(Py_None));
        set("offsets", array_of(v.offsets));
        set("flat", array_of(v.flat));
      } else {
        Ref cols(PyList_New(static_cast<Py_ssize_t>(v.columns.size())));
        if (!cols) return void(failed = true);
        for (std::size_t c = 0; c < v.columns.size(); ++c) {
          PyObject* item = column_object(v.columns[c], v.count);
          if (!item) return void(failed = true);
          // PyList_SetItem steals the item; an early return frees the list through `cols`.
          PyList_SetItem(cols.get(), static_cast<Py_ssize_t>(c), item);
        }
        set("inputs", cols.release());
      }
      // The dict is kept only if every key was set; otherwise `d` releases it when the callback
      // returns.
      if (!failed) result = std::move(d);
    });
    if (failed) return nullptr;
    if (!result) Py_RETURN_NONE;
    return result.release();
  });
}

PyObject* m_ids_with_word(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"ids_with_word", kWord, 1, 1};
  PyObject* a[1];
  std::uint32_t word = 0;
  if (!pyarg::parse(p, args, nargs, kwnames, a) || !pyarg::to_u32(a[0], {p.fn, "word"}, word)) {
    return nullptr;
  }
  // The word is refused unless it fits in 0..2**32-1. The core's result is copied into a new
  // array.
  return guarded([&]() -> PyObject* { return array_of(log_of(self).ids_with_word(word)); });
}

PyObject* m_held_spans(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"held_spans", nullptr, 0, 0};
  if (!pyarg::parse(p, args, nargs, kwnames, nullptr)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The pairs are split into start and stop columns so that table_of can give a (k, 2) array.
    // With no held nodes the result has shape (0, 2).
    const auto spans = log_of(self).held_spans();
    std::vector<std::int64_t> starts, stops;
    for (const auto& [a, b] : spans) {
      starts.push_back(a);
      stops.push_back(b);
    }
    const std::vector<std::int64_t>* const cols[2] = {&starts, &stops};
    return table_of(spans.size(), cols);
  });
}

PyObject* m_ancestors(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"ancestors", kRoot, 1, 1};
  std::int64_t root = 0;
  if (!one_id(p, args, nargs, kwnames, root)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The three edge vectors are read as parallel columns of edge_source's length. The nodes array
    // and the (E, 3) table are built separately, and both are needed before the tuple is packed.
    const korval::Ancestry a = log_of(self).ancestors(root);
    Ref nodes(array_of(a.nodes));
    if (!nodes) return nullptr;
    const std::vector<std::int64_t>* const cols[3] = {&a.edge_source, &a.edge_target,
                                                      &a.edge_position};
    Ref edges(table_of(a.edge_source.size(), cols));
    if (!edges) return nullptr;
    return PyTuple_Pack(2, nodes.get(), edges.get());
  });
}

PyObject* m_stats(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"stats", nullptr, 0, 0};
  if (!pyarg::parse(p, args, nargs, kwnames, nullptr)) return nullptr;
  return guarded([&]() -> PyObject* {
    const korval::LogStats st = log_of(self).stats();
    // One (op, count) tuple per entry, in the core's order. k passes the op as an unsigned long.
    // The final O adds a reference to the list while `ops` keeps and drops its own.
    Ref ops(PyList_New(static_cast<Py_ssize_t>(st.op_counts.size())));
    if (!ops) return nullptr;
    for (std::size_t i = 0; i < st.op_counts.size(); ++i) {
      PyObject* item = Py_BuildValue("(kL)", static_cast<unsigned long>(st.op_counts[i].first),
                                     static_cast<long long>(st.op_counts[i].second));
      if (!item) return nullptr;
      PyList_SetItem(ops.get(), static_cast<Py_ssize_t>(i), item);
    }
    return Py_BuildValue("(LLLLO)", static_cast<long long>(st.held),
                         static_cast<long long>(st.sources), static_cast<long long>(st.flagged),
                         static_cast<long long>(st.unique_words), ops.get());
  });
}

// Both bounds are optional and default to 0 and -1. -1 becomes SIZE_MAX, meaning to the end, so
// distinct(2, 5) covers steps 2, 3 and 4. A negative first_step or a stop_step below -1 is a
// ValueError raised before the core is called.
PyObject* m_distinct(FASTCALL_ARGS) {
  static constexpr pyarg::Params p{"distinct", kDistinct, 2, 0};
  PyObject* a[2];
  std::int64_t first = 0, stop = -1;
  if (!pyarg::parse(p, args, nargs, kwnames, a) ||
      (a[0] && !to_i64(a[0], {p.fn, "first_step"}, first)) ||
      (a[1] && !to_i64(a[1], {p.fn, "stop_step"}, stop))) {
    return nullptr;
  }
  if (first < 0) {
    PyErr_Format(PyExc_ValueError, "distinct() argument 'first_step' must not be negative");
    return nullptr;
  }
  if (stop < -1) {
    PyErr_Format(PyExc_ValueError, "distinct() argument 'stop_step' must be -1 or a step number");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    const std::size_t stop_at = stop < 0 ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(stop);
    const korval::Distinct d = log_of(self).distinct(static_cast<std::size_t>(first), stop_at);
    Ref words(array_of(d.node_words));
    Ref ids(array_of(d.node_ids));
    if (!words || !ids) return nullptr;
    const std::vector<std::uint32_t>* const cols[3] = {&d.edge_parent, &d.edge_child,
                                                       &d.edge_position};
    Ref edges(table_of(d.edge_parent.size(), cols));
    if (!edges) return nullptr;
    return PyTuple_Pack(3, words.get(), ids.get(), edges.get());
  });
}

// ---- properties ------------------------------------------------------------------------------

template <std::int64_t (*Get)(const korval::NodeLog&)>
PyObject* getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return PyLong_FromLongLong(Get(log_of(self))); });
}

std::int64_t get_next_id(const korval::NodeLog& l) { return l.next_id(); }
std::int64_t get_held(const korval::NodeLog& l) { return l.held(); }
std::int64_t get_evicted(const korval::NodeLog& l) { return l.evicted(); }
std::int64_t get_nbytes(const korval::NodeLog& l) { return l.nbytes(); }
// The core returns an unsigned size here, which is cast to int64 for the shared getter.
std::int64_t get_step_count(const korval::NodeLog& l) {
  return static_cast<std::int64_t>(l.step_count());
}

// This slot is called directly rather than through pyarg::entry, so it catches C++ exceptions
// itself; -1 with an exception set is the slot's failure result. len(log) equals the held count.
Py_ssize_t log_length(PyObject* self) {
  try {
    return static_cast<Py_ssize_t>(log_of(self).held());
  } catch (...) {
    pyarg::set_error_from_current_exception();
    return -1;
  }
}

// Each method goes through pyarg::entry, so no C++ exception reaches CPython. With METH_FASTCALL |
// METH_KEYWORDS, CPython calls the stored PyCFunction pointer with the fastcall signature.
#define FASTCALL(f) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(pyarg::entry<f>))
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each docstring begins with "name($self, ...)\n--\n\n", the form CPython turns into
// __text_signature__ for inspect.signature.
PyMethodDef log_methods[] = {
    {"add_step", FASTCALL(m_add_step), kFast,
     "add_step($self, kind, op, words, inputs, max_nodes, is_protected=False)\n--\n\n"
     "Log one column step: one node per row whose input ids are all >= 0.\n\n"
     "words is a contiguous 1-D uint32 array (n rows); inputs a tuple or list of contiguous 1-D\n"
     "int64 arrays of n ids, one per input position. The created nodes get consecutive ids in\n"
     "row order. Returns (created, ids): the number of nodes and an int64 array of n ids, -1\n"
     "for rows that got no node. The eviction rule runs after each node, bounded by max_nodes."},
    {"add_ragged", FASTCALL(m_add_ragged), kFast,
     "add_ragged($self, kind, op, words, offsets, flat, max_nodes, is_protected=False)\n--\n\n"
     "Log one node per word, node j's inputs being flat[offsets[j]:offsets[j + 1]].\n\n"
     "offsets is an int64 array of len(words) + 1 entries from 0, never decreasing, the last\n"
     "equal to len(flat). Returns the first node's id."},
    {"add_node", FASTCALL(m_add_node), kFast,
     "add_node($self, kind, op, word, inputs, max_nodes, is_protected=False)\n--\n\n"
     "Log one node with the given input ids (stored as given, never checked); returns its id."},
    {"evict_pass", FASTCALL(m_evict_pass), kFast,
     "evict_pass($self)\n--\n\n"
     "Drop the oldest tenth of the held nodes (rounded down), sources skipped; returns the count."},
    {"holds", FASTCALL(m_holds), kFast,
     "holds($self, id)\n--\n\nWhether the node is held (created and not evicted)."},
    {"node", FASTCALL(m_node), kFast,
     "node($self, id)\n--\n\n"
     "A held node as (kind, op, word, inputs, is_protected, step, position), or None.\n\n"
     "is_protected is true when the step was logged protected or the word's taint bit is set."},
    {"step", FASTCALL(m_step), kFast,
     "step($self, index)\n--\n\n"
     "A step's record as a dict, or None for a step that does not exist or was compacted away."},
    {"ids_with_word", FASTCALL(m_ids_with_word), kFast,
     "ids_with_word($self, word)\n--\n\nThe held nodes with this word, ascending, as int64."},
    {"held_spans", FASTCALL(m_held_spans), kFast,
     "held_spans($self)\n--\n\nThe [start, stop) id ranges of held nodes, an int64 (k, 2) array."},
    {"ancestors", FASTCALL(m_ancestors), kFast,
     "ancestors($self, root)\n--\n\n"
     "Walk back from root breadth first: (nodes, edges), the held nodes reached in walk order\n"
     "and an int64 (E, 3) array of (source, target, position), one row per input of each node\n"
     "reached, held or not."},
    {"stats", FASTCALL(m_stats), kFast,
     "stats($self)\n--\n\n"
     "(held, sources, flagged, unique_words, [(op, count), ...]) over the held nodes."},
    {"distinct", FASTCALL(m_distinct), kFast,
     "distinct($self, first_step=0, stop_step=-1)\n--\n\n"
     "Over the steps in [first_step, stop_step) (-1: to the end): (node_words, node_ids, edges),\n"
     "the first held node of each distinct word, and each distinct (parent word, child word,\n"
     "position) of held nodes whose input is held, as a uint32 (E, 3) array."},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so assigning to these attributes raises AttributeError.
PyGetSetDef log_getset[] = {
    {"next_id", getter<get_next_id>, nullptr, "The id the next node gets.", nullptr},
    {"held", getter<get_held>, nullptr, "Nodes held now.", nullptr},
    {"evicted", getter<get_evicted>, nullptr, "Non-source nodes dropped so far.", nullptr},
    {"step_count", getter<get_step_count>, nullptr, "Steps logged so far.", nullptr},
    {"nbytes", getter<get_nbytes>, nullptr, "Bytes the log's records and arrays take.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type has a tp_new but no tp_init; Py_sq_length makes len() work.
PyType_Slot log_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "NodeLog()\n--\n\n"
                    "The DAG's node log, held column-wise: one record per column step. Nodes\n"
                    "get ids from 0 in creation order; when a creation makes the held count\n"
                    "exceed the bound, the oldest tenth of the held nodes, sources skipped, is\n"
                    "dropped.")},
    {Py_tp_new, reinterpret_cast<void*>(log_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(log_dealloc)},
    {Py_tp_methods, log_methods},
    {Py_tp_getset, log_getset},
    {Py_sq_length, reinterpret_cast<void*>(log_length)},
    {0, nullptr},
};

// The basic size is sizeof(LogObject) and there are no variable-size items. Without
// Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyType_Spec log_spec = {
    "tallyra._korval32.NodeLog", sizeof(LogObject), 0, Py_TPFLAGS_DEFAULT, log_slots,
};

}  // namespace

// Each call builds a new heap type object from the same spec.
PyObject* korval_make_nodelog_type() { return PyType_FromSpec(&log_spec); }
