// The focus ring of the main window, used with the mouse and then with the keyboard on a private
// X server against the stand-in service: the ring marks focus the keyboard gave (Tab, or a
// control the keyboard pressed handing the focus on), never focus that followed a mouse click.
// Pictures of both cases are saved as test artifacts.

#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include <string>

#include "app/session/host_session.h"
#include "app/session/session_texts.h"
#include "app/shell/tests/window_test_support.h"

namespace kv::shell {
namespace {

class FocusRingWindowTest : public WindowTest {
 protected:
  void openSignedIn() {
    open(standInOptions());
    signIn("ana@example.com");
    ASSERT_TRUE(spin([&] { return isShown("createInvitationButton") && isShown("accountButton"); }));
    spin([] { return false; }, 0.5);  // the screen's entrance
  }

  QQuickItem* focused() { return window()->activeFocusItem(); }
  QString focusedName() {
    QQuickItem* item = focused();
    return item ? item->objectName() : QString("<none>");
  }

  void press(Qt::Key key) {
    QTest::keyClick(window(), key);
    spin([] { return false; }, 0.05);
  }

  // Moves the keyboard's focus to the control of that name with Tab; false when Tab never gets there.
  bool tabTo(const QString& name) {
    window()->contentItem()->forceActiveFocus();
    for (int step = 0; step < 60; ++step) {
      press(Qt::Key_Tab);
      if (focusedName() == name) return true;
    }
    return false;
  }

  // The controls that draw their focus ring, pop-ups included, by name.
  std::string marked() {
    QStringList names;
    for (QQuickItem* item : visualItems(window())) {
      if (item->objectName() != "focusRing" || !item->isVisible() || !item->parentItem()) continue;
      const QQuickItem* control = item->parentItem();
      names << (control->objectName().isEmpty() ? control->metaObject()->className() : control->objectName());
    }
    return names.join(", ").toStdString();
  }

  void TearDown() override {
    if (app_ && host().is_hosting.get()) host().stop(session::texts::kSharingStopped, false);
    WindowTest::TearDown();
  }
};

// "Create invitation" goes away once the invitation is made, and hands the focus on. Clicked,
// the next control takes the focus unmarked; pressed with Enter, the next one shows the ring.
TEST_F(FocusRingWindowTest, AButtonThatHidesItselfMarksTheNextControlOnlyWhenTheKeyboardPressedIt) {
  openSignedIn();
  QQuickItem* create = shown("createInvitationButton");
  click(create);
  ASSERT_TRUE(spin([&] { return host().is_hosting.get() && !create->isVisible(); }, 10))
      << host().error_message->value_or("");
  spin([] { return false; }, 0.3);
  // The focus went on, to a control nobody chose with the keyboard.
  ASSERT_TRUE(focused());
  EXPECT_NE(focused(), create);
  EXPECT_TRUE(focused()->isVisible()) << focusedName().toStdString();
  EXPECT_EQ(marked(), "") << "after a click (the focus is on " << focusedName().toStdString() << ")";
  reveal(focused());
  saveArtifact(grab(), "focus_after_clicked_button_hid.png");

  // The same with the keyboard: "Stop sharing" pressed with Enter goes away, and the control
  // the focus went on to shows the ring, alone.
  ASSERT_TRUE(tabTo("stopSharingButton"));
  QQuickItem* stop = focused();
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return !host().is_hosting.get() && !stop->isVisible(); }, 10));
  spin([] { return false; }, 0.3);
  ASSERT_TRUE(focused());
  EXPECT_NE(focused(), stop);
  EXPECT_EQ(marked(), focusedName().toStdString());
  saveArtifact(grab(), "focus_after_pressed_button_hid.png");
}

// The avatar's popover takes the focus to "Sign Out" and gives it back on closing: marked when
// the keyboard opened or closed it, unmarked when the mouse did.
TEST_F(FocusRingWindowTest, TheAccountPopoverMarksTheFocusItMovesOnlyAfterTheKeyboard) {
  openSignedIn();
  click("accountButton");
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  spin([] { return false; }, 0.2);
  EXPECT_EQ(focusedName(), "signOutButton");
  EXPECT_EQ(marked(), "") << "after a click";
  saveArtifact(grab(), "focus_account_popover_clicked.png");
  // Escape is the keyboard's: the avatar it hands the focus back to shows the ring.
  press(Qt::Key_Escape);
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(focusedName(), "accountButton");
  EXPECT_EQ(marked(), "accountButton");
  // Closed with the mouse, it does not.
  click("accountButton");
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  click("accountButton");
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(marked(), "");

  ASSERT_TRUE(tabTo("accountButton"));
  press(Qt::Key_Return);
  ASSERT_TRUE(spin([&] { return isShown("accountPopoverEmail"); }, 5));
  spin([] { return false; }, 0.2);
  EXPECT_EQ(focusedName(), "signOutButton");
  EXPECT_EQ(marked(), "signOutButton");
  press(Qt::Key_Escape);
  ASSERT_TRUE(spin([&] { return !isShown("accountPopoverEmail"); }, 5));
  EXPECT_EQ(focusedName(), "accountButton");
  EXPECT_EQ(marked(), "accountButton");
  saveArtifact(grab(), "focus_account_popover_closed_by_escape.png");
}

}  // namespace
}  // namespace kv::shell

int main(int argc, char** argv) { return kv::shell::runWindowTests(argc, argv, 1280, 900); }
