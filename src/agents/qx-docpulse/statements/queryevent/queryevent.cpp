#include "agents/qx-docpulse/statements/queryevent/queryevent.h"

namespace qx::queryevent {
namespace {

const std::string kEmpty;
const std::string kQuery = "query";

// Text and Plan: render once into `text` while it is empty; an empty rendering drops the
// renderer, so it is never called again.
const std::string& Render(std::string& text, std::unique_ptr<query::Stringer>& renderer) {
  if (text.empty() && renderer) {
    text = renderer->String();
    if (text.empty()) renderer.reset();
  }
  return text;
}

}  // namespace

const std::string& QueryEvent::Action() const { return Qaction.empty() ? kQuery : Qaction; }
const std::string& QueryEvent::Error() const { return kEmpty; }
const std::string& QueryEvent::TextEmptyReason() const { return kEmpty; }
const std::string& QueryEvent::Text() { return Render(Qtext, QuncookedText); }
const std::string& QueryEvent::Plan() { return Render(Qplan, QuncookedPlan); }

}  // namespace qx::queryevent
