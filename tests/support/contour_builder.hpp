#pragma once
// Contours for tests, built field by field (the program makes them from JSON only): a node
// path, then whatever differs from NORMAL, ACTIVE, no parent, no reserve, weight 0 and no
// time stamp. testsupport::contour("mav.a").parent("mav.c").weight(10) converts to a Contour.
#include <cstdint>
#include <string>
#include <utility>

#include "topology/contour.hpp"

namespace testsupport {

class ContourBuilder {
public:
    explicit ContourBuilder(std::string path) {
        c_.path = std::move(path);
        c_.mode = Contour::NORMAL;
        c_.type = Contour::ACTIVE;
    }
    ContourBuilder& parent(std::string parent) { c_.parent = std::move(parent); return *this; }
    ContourBuilder& slave(std::string slave) { c_.slave = std::move(slave); return *this; }
    ContourBuilder& mode(Contour::Mode mode) { c_.mode = mode; return *this; }
    ContourBuilder& type(Contour::Type type) { c_.type = type; return *this; }
    ContourBuilder& weight(uint16_t weight) { c_.weight = weight; return *this; }
    ContourBuilder& timestamp(uint64_t timestamp) { c_.timestamp = timestamp; return *this; }

    operator Contour() const { return c_; }  // NOLINT: reads as a Contour where one is wanted

private:
    Contour c_;
};

inline ContourBuilder contour(std::string path) { return ContourBuilder(std::move(path)); }

}  // namespace testsupport
