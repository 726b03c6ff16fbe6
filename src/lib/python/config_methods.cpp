// The configuration and flag methods of KeltoClient: one entry each, every
// one running exactly one ConfigStore operation in its task. Keys, values and
// rules are checked by the store, so those errors surface when awaited; only
// argument types and ranges are refused at the call.
#include "config_store/config_store.hpp"
#include "lib/kelto.hpp"
#include "lib/python/method_table.hpp"
#include "lib/python/py_values.hpp"

namespace kelto::py {
namespace {

// --- converters only this family uses ---

// A bool (numpy's boolean scalar too); None and the ints 0 and 1 are refused.
struct Bool {
    using type = bool;
    static bool from(PyObject* o, type& out) {
        if (o == Py_None) {
            PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'bool'");
            return false;
        }
        std::optional<bool> flag;
        if (!to_optional_flag(o, flag)) return false;
        out = *flag;
        return true;
    }
};

// An int (or anything with __index__, bools included) from 0 to 255. 101 to
// 255 pass here: the store refuses them with its own message when awaited.
struct Percent {
    using type = std::uint8_t;
    static bool from(PyObject* o, type& out) {
        std::uint32_t wide = 0;
        if (!to_u32(o, wide)) return false;
        if (wide > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out = static_cast<std::uint8_t>(wide);
        return true;
    }
};

// A sequence of str, in order, duplicates and empty texts kept. A str is
// refused rather than split into one entry per character.
struct Entries {
    using type = std::vector<std::string>;
    static bool from(PyObject* o, type& out) {
        if (PyUnicode_Check(o)) {
            PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
            return false;
        }
        return to_text_list(o, out);
    }
};

std::shared_ptr<ConfigStore> config(const ClientHandles& c) { return c.kelto->get<ConfigStore>(); }

// `flag` never fails; the bridge takes a Result.
asio::awaitable<Result<bool>> flag_op(std::shared_ptr<ConfigStore> store, std::string key, bool default_value,
                                      std::optional<std::string> targeting_key) {
    co_return co_await store->flag(std::move(key), default_value, std::move(targeting_key));
}

// --- results (under the interpreter lock, on the completion path) ---

PyObject* value_to_py(std::optional<std::string> v) {
    if (!v) Py_RETURN_NONE;
    return to_py_str(*v);
}

const auto kConfigMethods = std::tuple{
    method("config_set", params(required<Text>("key"), required<Text>("value")),
           [](const ClientHandles& c, std::string key, std::string value) {
               return on(config(c), &ConfigStore::set_raw, std::move(key), std::move(value));
           },
           &result::unit),
    method("config_get", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               return on(config(c), &ConfigStore::get_raw, std::move(key));
           },
           &value_to_py),
    method("config_delete", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               return on(config(c), &ConfigStore::delete_raw, std::move(key));
           },
           &result::boolean),
    method("set_flag_percent", params(required<Text>("key"), required<Percent>("percent")),
           [](const ClientHandles& c, std::string key, std::uint8_t percent) {
               return on(config(c), &ConfigStore::set_flag, std::move(key), FlagRule::percent(percent));
           },
           &result::unit),
    method("flag",
           params(required<Text>("key"), required<Bool>("default_value"), optional<OptionalText>("targeting_key")),
           [](const ClientHandles& c, std::string key, bool default_value, std::optional<std::string> targeting_key) {
               auto store = config(c);
               return on(store, flag_op(store, std::move(key), default_value, std::move(targeting_key)));
           },
           &result::boolean),
    method("set_flag_on", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               return on(config(c), &ConfigStore::set_flag, std::move(key), FlagRule::on());
           },
           &result::unit),
    method("set_flag_off", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               return on(config(c), &ConfigStore::set_flag, std::move(key), FlagRule::off());
           },
           &result::unit),
    method("set_flag_allow_list", params(required<Text>("key"), required<Entries>("entries")),
           [](const ClientHandles& c, std::string key, std::vector<std::string> entries) {
               return on(config(c), &ConfigStore::set_flag, std::move(key), FlagRule::allow_list(std::move(entries)));
           },
           &result::unit, "Set a flag to an allow-list of targeting keys."),
    method("delete_flag", params(required<Text>("key")),
           [](const ClientHandles& c, std::string key) {
               return on(config(c), &ConfigStore::delete_flag, std::move(key));
           },
           &result::boolean),
};

}  // namespace

std::span<const PyMethodDef> config_methods() { return method_defs<kConfigMethods>(); }

}  // namespace kelto::py
