// Objects of an embedding application that an engine object holds strong
// references to (the Python objects behind a model or a tool), reported to
// the application's cycle collector: an engine object owned by an
// application object reports, through its owner, every such reference it
// owns, once, so that a cycle running through it can be found and broken.
//
// Layer: common. The engine never looks at the objects.
#pragma once

namespace orvanta {

// Called once per reference; a non-zero answer ends the walk and is passed on.
using HeldObjectVisit = int (*)(void* object, void* context);

}  // namespace orvanta
