#pragma once

// The kit's controls (buttons, links, switches, pickers: Qt Quick Controls' buttons and combo
// boxes) as assistive technology reads them. Qt Quick reports every item as enabled, whatever
// its `enabled`; these interfaces say a control is not enabled (and not sensitive) while it, or
// a panel holding it, is disabled. Role, name and description come from the control's
// `Accessible` properties as before; a control is a leaf of the tree, and its one action
// presses, toggles or opens it.
//
// Install once the application's first Qt Quick window has loaded (Qt Quick installs its own
// interfaces with its first window; the ones installed last are asked first). Interfaces Qt
// Quick already made for controls are replaced then.

namespace kv::ui {

void installControlAccessibility();

}  // namespace kv::ui
