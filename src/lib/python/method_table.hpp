// A KeltoClient method declared once, as a table entry: its name, its
// parameters (name, converter, default), the operation it runs, the result
// converter and its docstring. From an entry, templates derive the FASTCALL
// function, the argument binding and its errors, the text signature and the
// PyMethodDef, so a family file reads as a list of entries.
//
// Adding a method whose operation exists is one entry in its family's table,
// plus its name in the class's method order (kMethodOrder in client.cpp,
// which fixes the order Python lists the methods in; a method missing there
// fails the module's import):
//
//   const auto kKvMethods = std::tuple{
//       method("kv_exists", params(required<Text>("key")),
//              [](const ClientHandles& c, std::string key) {
//                  return on(c.kelto->get<KvStore>(), &KvStore::exists, std::move(key));
//              },
//              &result::boolean, "Whether `key` holds a live value."),
//   };
//   std::span<const PyMethodDef> kv_methods() { return method_defs<kKvMethods>(); }
//
// The operation gets the caller's client handles and the converted
// arguments. When it returns an asio::awaitable<Result<T>>, the method
// returns a future and the operation runs on the runtime; wrapped by `on`,
// it runs inline on the caller's loop thread instead when its store
// completes it without suspending (a CallRoad<T> says where it runs). The
// result converter (T -> new PyObject*) runs on the completion path.
// Otherwise the method is synchronous and converts at once (a Result<T>
// that holds an Error is raised). `static_method` declares one without
// `self` whose operation takes only the arguments.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "lib/python/args.hpp"
#include "lib/python/call_road.hpp"
#include "lib/python/handed_road.hpp"
#include "lib/python/inline_road.hpp"
#include "lib/python/runtime_road.hpp"
#include "lib/python/client.hpp"
#include "lib/python/exceptions.hpp"

namespace kelto::py {

// --- argument converters: the Python value to the operation's parameter ---

struct Text {
    using type = std::string;
    static bool from(PyObject* o, type& out) { return to_text(o, out); }
};
struct OptionalText {
    using type = std::optional<std::string>;
    static bool from(PyObject* o, type& out) { return to_optional_text(o, out); }
};
struct ByteString {
    using type = std::string;
    static bool from(PyObject* o, type& out) { return to_byte_string(o, out); }
};
struct Seconds {
    using type = double;
    static bool from(PyObject* o, type& out) { return to_seconds(o, out); }
};
struct OptionalSeconds {
    using type = std::optional<double>;
    static bool from(PyObject* o, type& out) { return to_optional_seconds(o, out); }
};
struct OptionalFlag {
    using type = std::optional<bool>;
    static bool from(PyObject* o, type& out) { return to_optional_flag(o, out); }
};
struct I64 {
    using type = std::int64_t;
    static bool from(PyObject* o, type& out) { return to_i64(o, out); }
};
struct U32 {
    using type = std::uint32_t;
    static bool from(PyObject* o, type& out) { return to_u32(o, out); }
};
struct OptionalU32 {
    using type = std::optional<std::uint32_t>;
    static bool from(PyObject* o, type& out) {
        if (o == Py_None) {
            out.reset();
            return true;
        }
        return to_u32(o, out.emplace());
    }
};
struct TextList {
    using type = std::vector<std::string>;
    static bool from(PyObject* o, type& out) { return to_text_list(o, out); }
};

// --- result converters shared by the families (T -> new reference) ---
namespace result {
inline PyObject* unit(Unit) { return PyTuple_New(0); }
inline PyObject* boolean(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* integer(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* count(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* text(const std::string& v) {  // lossy: invalid UTF-8 becomes U+FFFD
    return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}
inline PyObject* optional_text(const std::optional<std::string>& v) {
    if (!v) Py_RETURN_NONE;
    return text(*v);
}
}  // namespace result

// --- parameters ---

template <class Conv>
struct Param {
    using converter = Conv;
    using type = typename Conv::type;
    const char* name;
    std::optional<type> fallback;  // used when the argument is not given; none for a required one
    const char* shown = nullptr;   // the default as the text signature shows it
};

// A parameter the caller must give.
template <class Conv>
Param<Conv> required(const char* name) {
    return Param<Conv>{name, std::nullopt, nullptr};
}
// A parameter that may be left out: None (the converter's empty value) by default.
template <class Conv>
Param<Conv> optional(const char* name) {
    return Param<Conv>{name, typename Conv::type{}, "None"};
}
// A parameter that may be left out, with its own default value.
template <class Conv>
Param<Conv> defaulted(const char* name, typename Conv::type value, const char* shown) {
    return Param<Conv>{name, std::move(value), shown};
}

template <class... Ps>
std::tuple<Ps...> params(Ps... ps) {
    return std::tuple<Ps...>(std::move(ps)...);
}

// --- the road of a store call (docs/ARCHITECTURE.md) ---

// Inline on the caller's loop thread when `store` completes its operations
// without suspending, on the runtime otherwise. `may_run_inline` false keeps
// a call on the runtime whatever the store: one that waits by design (a
// dequeue's poll) or would hold the loop thread too long (hashing a large
// body). Calls that wait in every store (hashing passwords, a tick) and
// calls whose work grows with what the store holds (scans, listings, a
// queue's counts) never come here: they are returned as they are.
template <class Store, class T>
CallRoad<T> on(const std::shared_ptr<Store>& store, asio::awaitable<Result<T>> op, bool may_run_inline = true) {
    if (may_run_inline && store && store->completes_inline()) return CallRoad<T>::inline_call(std::move(op));
    return CallRoad<T>::runtime(std::move(op));
}

// One store operation on its road: on(store, &KvStore::del, key) is
// on(store, store->del(key)).
template <class Store, class T, class... Params, class... Args>
CallRoad<T> on(const std::shared_ptr<Store>& store, asio::awaitable<Result<T>> (Store::*op)(Params...),
               Args&&... args) {
    return on(store, ((*store).*op)(std::forward<Args>(args)...));
}

// --- entries ---

template <bool IsStatic, class Params, class Op, class Convert>
struct Method {
    static constexpr bool is_static = IsStatic;
    const char* name;
    Params parameters;
    Op op;
    Convert convert;
    const char* doc;
};

template <class Params, class Op, class Convert>
Method<false, Params, Op, Convert> method(const char* name, Params parameters, Op op, Convert convert,
                                          const char* doc = "") {
    return {name, std::move(parameters), std::move(op), std::move(convert), doc};
}
template <class Params, class Op, class Convert>
Method<true, Params, Op, Convert> static_method(const char* name, Params parameters, Op op, Convert convert,
                                                const char* doc = "") {
    return {name, std::move(parameters), std::move(op), std::move(convert), doc};
}

namespace detail {

template <class T>
struct is_awaitable_result : std::false_type {};
template <class T>
struct is_awaitable_result<asio::awaitable<Result<T>>> : std::true_type {};

template <class T>
struct is_call_road : std::false_type {};
template <class T>
struct is_call_road<CallRoad<T>> : std::true_type {};

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

// The parameter names, the count of leading required ones and the texts
// shown in errors and in the signature.
struct MethodShape {
    std::string display;                // "KeltoClient.kv_get()"
    std::vector<const char*> names;
    std::size_t required = 0;
    std::string docstring;              // "kv_get($self, key)\n--\n\n<doc>"
    Signature signature() const { return Signature{display.c_str(), names, required}; }
};

// Entry I of the namespace-scope tuple Table.
template <const auto& Table, std::size_t I>
const auto& entry() noexcept {
    return std::get<I>(Table);
}

template <const auto& Table, std::size_t I>
const MethodShape& shape() {
    static const MethodShape s = [] {
        const auto& m = entry<Table, I>();
        MethodShape out;
        out.display = std::string("KeltoClient.") + m.name + "()";
        std::string text = std::string(m.name) + "(" + (m.is_static ? "" : "$self");
        bool optional_seen = false;
        auto add = [&](const auto& p) {
            if (text.back() != '(') text += ", ";
            text += p.name;
            out.names.push_back(p.name);
            if (p.fallback) {
                text += "=";
                text += p.shown;
                optional_seen = true;
            } else if (!optional_seen) {
                ++out.required;
            }
        };
        std::apply([&](const auto&... p) { (add(p), ...); }, m.parameters);
        text += ")";
        out.docstring = text + "\n--\n\n" + m.doc;
        return out;
    }();
    return s;
}

// Converts the bound argument of one parameter; false with a Python
// exception (naming the parameter) set.
template <class P>
bool convert_one(const P& param, PyObject* given, typename P::type& out) {
    if (given == nullptr) {
        out = *param.fallback;  // binding already refused a missing required argument
        return true;
    }
    return P::converter::from(given, out) || note_parameter(param.name);
}

template <class Params, std::size_t... I>
bool convert_all(const Params& ps, const BoundArgs& bound, auto& values, std::index_sequence<I...>) {
    return (convert_one(std::get<I>(ps), bound[I], std::get<I>(values)) && ...);
}

template <class P>
using param_type = typename P::type;

template <class Params>
struct ValuesOf;
template <class... Ps>
struct ValuesOf<std::tuple<Ps...>> {
    using type = std::tuple<param_type<Ps>...>;
};

// A copy of the client's handles: the operation keeps its own.
ClientHandles handles_of(PyObject* self);

// What the operation of a method returns, called as fastcall calls it.
template <class Op, class Values>
struct OpResult;
template <class Op, class... V>
struct OpResult<Op, std::tuple<V...>> {
    using type = std::decay_t<std::invoke_result_t<const Op&, ClientHandles&, V&&...>>;
};

// The outcome of any operation of a client inherited through fork(), or of
// one that began closing: the caller awaits the refusal like any other
// failure.
template <class Awaitable>
Awaitable refused(Error why) {
    co_return why;
}

// The call's pass through its client's gate of calls in flight; empty once
// the client began closing. Never blocks.
Gate::Pass enter_client(const ClientHandles& handles) noexcept;

// The awaitable an operation's result stands for (a CallRoad's own).
template <class Out>
struct AwaitableOf {
    using type = Out;
};
template <class T>
struct AwaitableOf<CallRoad<T>> {
    using type = asio::awaitable<Result<T>>;
};

// Turns what the operation gave into the method's return value.
template <class R, class Convert>
PyObject* finish_call(R&& r, const Convert& convert, CallHold hold) {
    using Out = std::decay_t<R>;
    if constexpr (is_awaitable_result<Out>::value) {
        return spawn_awaitable(std::forward<R>(r), convert, std::move(hold));
    } else if constexpr (is_call_road<Out>::value) {
        if (r.handed) return spawn_handed(r.handed, convert, std::move(hold));
        if (r.here) return spawn_inline(std::move(*r.op), convert, std::move(hold));
        return spawn_awaitable(std::move(*r.op), convert, std::move(hold));
    } else if constexpr (is_result<Out>::value) {
        if (!r.has_value()) return raise_error(std::move(r).error());
        return convert(std::move(*r));
    } else {
        return convert(std::forward<R>(r));
    }
}

// The FASTCALL function of entry I of Table. No C++ exception leaves it.
template <const auto& Table, std::size_t I>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const auto& M = entry<Table, I>();
    try {
        using Params = std::decay_t<decltype(M.parameters)>;
        constexpr std::size_t count = std::tuple_size_v<Params>;
        static_assert(count <= kMaxParams);
        BoundArgs bound;
        if (!bind_arguments(shape<Table, I>().signature(), args, nargs, kwnames, bound)) return nullptr;
        typename ValuesOf<Params>::type values;
        if (!convert_all(M.parameters, bound, values, std::make_index_sequence<count>{})) return nullptr;
        if constexpr (std::decay_t<decltype(M)>::is_static) {
            return finish_call(std::apply(M.op, std::move(values)), M.convert, nullptr);
        } else {
            ClientHandles handles = handles_of(self);
            CallHold hold(handles.kelto);
            using Out = typename OpResult<std::decay_t<decltype(M.op)>, typename ValuesOf<Params>::type>::type;
            if constexpr (is_awaitable_result<Out>::value || is_call_road<Out>::value) {
                // Before the operation touches any store (their locks may be
                // held by the parent's threads, or their pools be closed);
                // the synchronous methods read only what the client was made
                // with, and stay usable.
                using Awaitable = typename AwaitableOf<Out>::type;
                if (!made_in_this_process(handles.fork_generation))
                    return finish_call(refused<Awaitable>(used_after_fork()), M.convert, std::move(hold));
                hold.pass = enter_client(handles);
                if (!hold.pass) return finish_call(refused<Awaitable>(client_closed()), M.convert, std::move(hold));
            }
            return finish_call(
                std::apply([&](auto&&... v) { return M.op(handles, std::move(v)...); }, std::move(values)),
                M.convert, std::move(hold));
        }
    } catch (...) {
        raise_caught();
    }
    return nullptr;
}

inline PyCFunction as_cfunction(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <const auto& Table, std::size_t I>
PyMethodDef def() {
    const auto& m = entry<Table, I>();
    return PyMethodDef{m.name, as_cfunction(&fastcall<Table, I>),
                       METH_FASTCALL | METH_KEYWORDS | (m.is_static ? METH_STATIC : 0),
                       shape<Table, I>().docstring.c_str()};
}

}  // namespace detail

// The PyMethodDefs of a family's table (a namespace-scope tuple of entries),
// built once. Needs nothing; never fails apart from memory.
template <const auto& Table>
std::span<const PyMethodDef> method_defs() {
    static const auto defs = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<PyMethodDef, sizeof...(I)>{detail::def<Table, I>()...};
    }(std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(Table)>>>{});
    return defs;
}

// --- the families, one table each, joined in class order by client.cpp ---
std::span<const PyMethodDef> lifecycle_methods();
std::span<const PyMethodDef> kv_methods();
std::span<const PyMethodDef> queue_methods();
std::span<const PyMethodDef> schedule_methods();
std::span<const PyMethodDef> config_methods();
std::span<const PyMethodDef> blob_methods();
std::span<const PyMethodDef> auth_methods();
std::span<const PyMethodDef> pubsub_methods();
std::span<const PyMethodDef> ratelimit_methods();

}  // namespace kelto::py
