// The editor window: its controls, their bindings and the fixed layout.

#include "EditorTestAccess.h"

#include <gtest/gtest.h>

using cvl::plugin::PluginEditor;
using cvl::plugin::PluginProcessor;
using Access = cvl::plugin::PluginEditorTestAccess;

TEST(EditorWindow, OpensAtItsClosedDrawerSize)
{
    PluginProcessor processor;
    PluginEditor editor(processor);
    EXPECT_EQ(editor.getWidth(), 960);
    EXPECT_EQ(editor.getHeight(), 698);
    EXPECT_FALSE(editor.isResizable());
}
