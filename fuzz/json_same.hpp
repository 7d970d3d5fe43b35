#pragma once
#include <boost/json/value.hpp>
#include <cmath>

// Equality of a document `a` and `b`, its encoding read back: a double may
// differ in its last bits (Boost.JSON 1.81 reads long numbers with a fast,
// not correctly rounded parser), and one past the range of doubles, read
// as infinity, is written as null.
inline bool sameJson(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double(), y = b.get_double();
        return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto& p = a.get_array();
        const auto& q = b.get_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!sameJson(p[i], q[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto& p = a.get_object();
        const auto& q = b.get_object();
        if (p.size() != q.size()) return false;
        auto j = q.begin();
        for (auto i = p.begin(); i != p.end(); ++i, ++j)
            if (i->key() != j->key() || !sameJson(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}
