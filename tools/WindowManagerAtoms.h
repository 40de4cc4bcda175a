#pragma once

namespace cvl::host
{

/** A bare X server (Xvfb without a window manager) lacks the window manager's atoms, which
    JUCE's window code (the host's and the plug-in's own copy) looks up without creating, once,
    when its windowing starts; a window then reads a property named by atom 0 and Xlib aborts
    the process. Interning them first, as a window manager would have, lets windows open there.
    Call before JUCE's windowing starts (before the plug-in is loaded, or before a test puts a
    window on the desktop). libX11 is loaded at run time, as JUCE itself loads it; without a
    display this does nothing. */
void internWindowManagerAtoms();

} // namespace cvl::host
