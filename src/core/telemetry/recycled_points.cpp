#include "core/telemetry/recycled_points.h"

#include <utility>

#include "core/runtime/mutex.h"

namespace qx::telemetry {

void PointList::AddBuilt(std::string_view a, std::string_view b, double value, char type) {
  const size_t at = text_.size();
  text_.append(stem_).append(a).append(b);
  points_.push_back(
      {nullptr, static_cast<uint32_t>(at), static_cast<uint32_t>(text_.size() - at), value, type});
}

bool PointList::SameNames(const PointList& o) const {
  if (points_.size() != o.points_.size() || text_ != o.text_) return false;
  for (size_t i = 0; i < points_.size(); ++i) {
    const Point& a = points_[i];
    const Point& b = o.points_[i];
    if (a.fixed != b.fixed || a.at != b.at || a.size != b.size) return false;
  }
  return true;
}

void StorePoints(PointMap& points, const PointList& list, std::vector<Specimen*>* where) {
  if (where != nullptr) where->clear();
  for (const PointList::Point& p : list.points()) {
    const std::string_view name = list.NameOf(p);
    auto [it, inserted] = points.try_emplace(std::string(name));
    if (inserted) it->second.Name = name;
    it->second.Value = p.value;
    it->second.Type = p.type;
    if (where != nullptr) where->push_back(&it->second);
  }
}

// Where the maps handed out come back when their last holder lets go, on whichever thread
// that is. It keeps one: the newest.
class RecycledPoints::Shelf {
 public:
  void Put(PointMap* m) {
    std::unique_ptr<PointMap> returned(m), older;
    {
      runtime::MutexLock l(mu_);
      older = std::exchange(map_, std::move(returned));
    }
  }
  std::unique_ptr<PointMap> Take() {
    runtime::MutexLock l(mu_);
    return std::move(map_);
  }

 private:
  runtime::Mutex mu_;
  std::unique_ptr<PointMap> map_ QX_GUARDED_BY(mu_);
};

struct RecycledPoints::State {
  size_t reserve = 0;
  PointList list;  // the next map's points
  PointList kept;  // the points of the map handed out last
  // That map (compared only, never read through: it may be gone), its bucket count, and its
  // points in the map's iteration order and in the list's order.
  const PointMap* map = nullptr;
  size_t buckets = 0;
  std::vector<const Specimen*> order;
  std::vector<Specimen*> where;

  // Takes out of `m` what its holders added, when `m` is the map handed out last and still
  // holds its own points untouched in their places: then it iterates as it did when it was
  // built, and as a map built again from the same list would.
  bool Restore(PointMap& m) {
    if (&m != map || m.bucket_count() != buckets) return false;
    size_t j = 0;
    for (auto it = m.begin(); it != m.end();) {
      if (j < order.size() && &it->second == order[j]) {
        ++j;
        ++it;
      } else {
        it = m.erase(it);
      }
    }
    return j == order.size() && m.size() == order.size();
  }

  // The same points in the same places: only the values change.
  void Rewrite() {
    const auto& points = list.points();
    for (size_t i = 0; i < points.size(); ++i) {
      Specimen& p = *where[i];
      p.Value = points[i].value;
      p.Type = points[i].type;
      // A holder owned the map and may have moved or changed a name.
      const std::string_view name = list.NameOf(points[i]);
      if (p.Name != name) p.Name = name;
    }
  }

  std::unique_ptr<PointMap> Build() {
    auto m = std::make_unique<PointMap>();
    if (reserve > 0) m->reserve(reserve);
    StorePoints(*m, list, &where);
    map = m.get();
    buckets = m->bucket_count();
    order.clear();
    for (const auto& [name, p] : *m) order.push_back(&p);
    return m;
  }
};

RecycledPoints::RecycledPoints(size_t reserve)
    : shelf_(std::make_shared<Shelf>()), s_(std::make_unique<State>()) {
  s_->reserve = reserve;
}
RecycledPoints::~RecycledPoints() = default;

PointList& RecycledPoints::List() {
  s_->list.Clear();
  return s_->list;
}

std::shared_ptr<PointMap> RecycledPoints::Make() {
  State& s = *s_;
  // A map of other points stays on the shelf: it is freed where the next map comes back, on
  // the holder's thread, as a map never written again would be, not on the producer's.
  std::unique_ptr<PointMap> m;
  if (s.list.SameNames(s.kept)) m = shelf_->Take();
  if (m && s.Restore(*m)) {
    s.Rewrite();
  } else {
    m = s.Build();
  }
  std::swap(s.list, s.kept);
  return std::shared_ptr<PointMap>(m.release(), [shelf = shelf_](PointMap* p) { shelf->Put(p); });
}

}  // namespace qx::telemetry
