// Points listed in the order they are stored, and maps made from such lists that are written
// again, not built again, when a producer sends the same points second after second (the
// status poll).
//
//   telemetry::RecycledPoints points(/*reserve=*/640);
//   telemetry::PointList& list = points.List();  // empty
//   list.Add(kUptimeName, 12, 'g');               // a name that outlives the list
//   list.Stem("mongo.status.locks.") += "global";
//   list.AddBuilt(".r", ".acquire", 7, 'g');      // "mongo.status.locks.global.r.acquire"
//   sample.Points = points.Make();
//
// Make hands out a map that iterates exactly as one built afresh by StorePoints (into a map
// reserved as given) would. When the map handed out last has come back from every holder and
// the list names the same points in the same order, that map is given again with only its
// values written: no allocation per point. The map comes back through its deleter, on
// whichever thread lets go of it last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace qx::telemetry {

// Names are either a string that outlives the list or built into the list's own text.
class PointList {
 public:
  struct Point {
    const std::string* fixed;  // null: the name is the list's text [at, at + size)
    uint32_t at, size;
    double value;
    char type;
  };

  void Clear() {
    points_.clear();
    text_.clear();
  }

  // A point named `name`, which must outlive the list.
  void Add(const std::string& name, double value, char type) {
    points_.push_back({&name, 0, 0, value, type});
  }
  void Add(std::string&&, double, char) = delete;  // a temporary would not outlive the list
  // The stem of the next built names: `prefix`, then what the caller appends.
  std::string& Stem(std::string_view prefix) {
    stem_.assign(prefix);
    return stem_;
  }
  // A point named the stem followed by `a` and `b`.
  void AddBuilt(std::string_view a, std::string_view b, double value, char type);

  const std::vector<Point>& points() const { return points_; }
  std::string_view NameOf(const Point& p) const {
    return p.fixed != nullptr ? std::string_view(*p.fixed)
                              : std::string_view(text_).substr(p.at, p.size);
  }
  // Whether both lists name the same points in the same order.
  bool SameNames(const PointList& o) const;

 private:
  std::vector<Point> points_;
  std::string text_;
  std::string stem_;
};

// Stores the list's points in order, a point of a name already there replacing its value and
// type; `where` (when given) receives each point's place.
void StorePoints(PointMap& points, const PointList& list, std::vector<Specimen*>* where = nullptr);

class RecycledPoints {
 public:
  // `reserve`: the map's room, reserved before the first point (0: none).
  explicit RecycledPoints(size_t reserve);
  ~RecycledPoints();
  RecycledPoints(const RecycledPoints&) = delete;
  RecycledPoints& operator=(const RecycledPoints&) = delete;

  // The list of the next map, empty.
  PointList& List();
  // The map of the list's points.
  std::shared_ptr<PointMap> Make();

 private:
  class Shelf;
  struct State;
  std::shared_ptr<Shelf> shelf_;
  std::unique_ptr<State> s_;
};

}  // namespace qx::telemetry
