#pragma once

class QPushButton;

// Makes Return (and the keypad's Enter) press button anywhere in its window, and draws it as
// the window's default button.
void bindReturnKey(QPushButton* button);
