// Runs the editor tests inside an initialised JUCE GUI (message manager, desktop, fonts).
// The GUI starts only when tests run, so listing them needs no display.

#include "tools/WindowManagerAtoms.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <memory>

namespace
{

class JuceGuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Some tests put the editor in a real window on the virtual X server, which has no
        // window manager.
        cvl::host::internWindowManagerAtoms();
        gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { gui.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment); // gtest owns it
    return RUN_ALL_TESTS();
}
