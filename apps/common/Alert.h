#pragma once

#include <QString>

class QWidget;

// Image names of the alerts; the images are resources of the applications.
inline constexpr const char* kImageOkayGreen = "ZanvoOkayGreen";
inline constexpr const char* kImageErrorRed = "ZanvoErrorRed";

// The application image called imageName, null when there is none.
class QPixmap;
QPixmap namedImage(const QString& imageName);

// A warning alert with one localized "OK" button, title as its message text and message as its
// informative text, the named image as icon. It is modal to window (a sheet where the platform
// has sheets) and returns once the user has answered.
void showAlert(QWidget* window, const QString& title, const QString& message,
               const QString& imageName);
