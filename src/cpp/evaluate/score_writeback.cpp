// update_score: records one graph's evaluation outcome on its row of the graph table.
#include <cmath>

#include "evaluate_names.hpp"
#include "evaluate_parts.hpp"
// After Python.h, which the line above brings in.
#include <datetime.h>

namespace tessaril {
namespace evaluate {

namespace {

using pyutil::Args;
using pyutil::Name;

const Name n_datetime("datetime"), n_timedelta("timedelta"), n_set("set"), n_where("where"), n_now("now"),
    n_replace("replace"), n_ERROR("ERROR"), n_round("__round__");
const pyutil::KwNames kw_failed{"score", "e_status", "evaluate_time"}, kw_valid{"score", "evaluate_time", "e_status"},
    kw_id{"id"}, kw_hours{"hours"}, kw_tzinfo{"tzinfo"};

// The UTC zone, from the interpreter's own datetime module rather than a module global.
py::handle utc_zone() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    return PyDateTime_TimeZone_UTC;
}

// The local time of the farms (UTC+8) as naive text, read now through the module's
// datetime and timedelta: datetime.now(UTC) without its zone, the same value and text
// that the deprecated utcnow() gave.
py::object evaluation_time() {
    py::object aware = pyutil::call(pyutil::attr(pyutil::global(n_datetime), n_now), {utc_zone()});
    py::object utc = pyutil::call(pyutil::attr(aware, n_replace), {}, kw_tzinfo, {py::none()});
    py::object offset = pyutil::call(pyutil::global(n_timedelta), {}, kw_hours, {py::int_(8)});
    py::object local = steal(PyNumber_Add(utc.ptr(), offset.ptr()));
    return text_of(local);
}

py::object update_score(const Args& a) {
    py::handle graph_id = a[0], score = a[1], use_online_db = a[3];
    py::object value = steal(PyNumber_Float(score.ptr()));
    double v = PyFloat_AS_DOUBLE(value.ptr());
    // NaN passes both comparisons and infinities are no score: all three count as failed.
    bool failed = v == 0 || v < -99999 || !std::isfinite(v);
    if (pyutil::truthy(use_online_db)) return py::none();
    py::object set = pyutil::attr(pyutil::global(n_GraphsTB), n_set);
    py::object update;
    if (failed) {
        py::int_ sentinel(-999999);
        py::object status = pyutil::attr(pyutil::global(n_STATUS), n_ERROR);
        py::object when = evaluation_time();
        update = pyutil::call(set, {}, kw_failed, {sentinel, status, when});
    } else {
        // Score, time and status in one update: a failure cannot leave a new score beside a stale status.
        py::object rounded = pyutil::call(pyutil::attr(value, n_round), {py::int_(3)});
        py::object when = evaluation_time();
        py::object status = pyutil::attr(pyutil::global(n_STATUS), n_SUCCESS);
        update = pyutil::call(set, {}, kw_valid, {rounded, when, status});
    }
    pyutil::call(pyutil::attr(update, n_where), {}, kw_id, {graph_id});
    return py::none();
}

}  // namespace

py::object make_update_score() {
    return pyutil::make_function<update_score>(
        "update_score", "update_score", nullptr,
        pyutil::Params{{"graph_id", "score", "ori_score", "use_online_db"}, {py::bool_(false)}});
}

}  // namespace evaluate
}  // namespace tessaril
