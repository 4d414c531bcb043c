#pragma once

// The interface kit as QML reads it (the views' singleton `Kit`): the palette, the typefaces,
// the type ramp, the size helper and the kit's rules (from presenters.h), plus the image
// providers that draw what QML cannot (the symbols in any colour, the avatar's blurred
// background). Main thread only.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QQuickImageProvider>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <filesystem>
#include <string>

#include "app/interface/presenters.h"

class QJSEngine;
class QQmlEngine;

namespace kv::ui {

QColor toQColor(const Rgba& colour);
// The window's dark look as a widget palette, for what Qt draws as widgets (message boxes): the
// canvas behind, the primary text, the accent for highlights; the translucent tiles and lines
// laid over the canvas.
QPalette windowPalette();
inline QString qs(const std::string& text) { return QString::fromStdString(text); }
// The user's locale as the relative-date texts take it ("de_DE"); US English when the user has
// chosen none (the C locale).
std::string userLocale();

// The application's resources folder: KV_RESOURCES_DIR when set, else "resources" beside the
// program. Fonts lie at its top level and in "Fonts", symbols in "icons" (one SVG per symbol
// name).
std::filesystem::path appResourcesDir();

// Registers every ".ttf" at the top of `resources` and then in its "Fonts" folder for this
// process; returns how many loaded. Failures are logged, never fatal.
int registerAppFonts(const std::filesystem::path& resources);

// The pinned Debian typeface used as the system font and wherever the brand face is missing.
inline constexpr const char* kFallbackFamily = "DejaVu Sans";
inline constexpr const char* kBrandFamily = "Plus Jakarta Sans";

class Kit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor canvas READ canvas CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor primary READ primary CONSTANT)
  Q_PROPERTY(QColor secondary READ secondary CONSTANT)
  Q_PROPERTY(QColor tertiary READ tertiary CONSTANT)
  Q_PROPERTY(QColor line READ line CONSTANT)
  Q_PROPERTY(QColor card READ card CONSTANT)
  Q_PROPERTY(QColor tile READ tile CONSTANT)
  Q_PROPERTY(QColor green READ green CONSTANT)
  Q_PROPERTY(QColor amber READ amber CONSTANT)
  Q_PROPERTY(QColor orange READ orange CONSTANT)
  Q_PROPERTY(QString brandFamily READ brandFamily CONSTANT)
  Q_PROPERTY(QString systemFamily READ systemFamily CONSTANT)
  // The type ramp (presenters.h) as font point sizes.
  Q_PROPERTY(double display READ display CONSTANT)
  Q_PROPERTY(double title1 READ title1 CONSTANT)
  Q_PROPERTY(double title2 READ title2 CONSTANT)
  Q_PROPERTY(double title3 READ title3 CONSTANT)
  Q_PROPERTY(double headline READ headline CONSTANT)
  Q_PROPERTY(double body READ body CONSTANT)
  Q_PROPERTY(double callout READ callout CONSTANT)
  Q_PROPERTY(double subheadline READ subheadline CONSTANT)
  Q_PROPERTY(double control READ control CONSTANT)
  Q_PROPERTY(double footnote READ footnote CONSTANT)
  Q_PROPERTY(double caption1 READ caption1 CONSTANT)
  Q_PROPERTY(double caption2 READ caption2 CONSTANT)
  Q_PROPERTY(double caption3 READ caption3 CONSTANT)
  Q_PROPERTY(double miniLabel READ miniLabel CONSTANT)
  Q_PROPERTY(double miniText READ miniText CONSTANT)
  Q_PROPERTY(double miniTitle READ miniTitle CONSTANT)

 public:
  // `font_dpi`: the logical DPI the fonts are drawn at (pt() converts points for it).
  Kit(double font_dpi, QObject* parent = nullptr);

  QColor canvas() const { return toQColor(palette::canvas); }
  QColor accent() const { return toQColor(palette::accent); }
  QColor primary() const { return toQColor(palette::primary); }
  QColor secondary() const { return toQColor(palette::secondary); }
  QColor tertiary() const { return toQColor(palette::tertiary); }
  QColor line() const { return toQColor(palette::line); }
  QColor card() const { return toQColor(palette::card); }
  QColor tile() const { return toQColor(palette::tile); }
  QColor green() const { return toQColor(palette::green); }
  QColor amber() const { return toQColor(palette::amber); }
  QColor orange() const { return toQColor(palette::orange); }
  // "Plus Jakarta Sans" when registered, else the fallback.
  QString brandFamily() const;
  QString systemFamily() const { return kFallbackFamily; }

  // A text size in the interface's points as a font point size (fonts are sized in points of
  // the screen's DPI; the interface's point is one device-independent pixel).
  Q_INVOKABLE double pt(double size) const;
  // The type ramp's sizes as font point sizes (see type_ramp).
  double display() const { return pt(type_ramp::display); }
  double title1() const { return pt(type_ramp::title1); }
  double title2() const { return pt(type_ramp::title2); }
  double title3() const { return pt(type_ramp::title3); }
  double headline() const { return pt(type_ramp::headline); }
  double body() const { return pt(type_ramp::body); }
  double callout() const { return pt(type_ramp::callout); }
  double subheadline() const { return pt(type_ramp::subheadline); }
  double control() const { return pt(type_ramp::control); }
  double footnote() const { return pt(type_ramp::footnote); }
  double caption1() const { return pt(type_ramp::caption1); }
  double caption2() const { return pt(type_ramp::caption2); }
  double caption3() const { return pt(type_ramp::caption3); }
  double miniLabel() const { return pt(type_ramp::mini_label); }
  double miniText() const { return pt(type_ramp::mini_text); }
  double miniTitle() const { return pt(type_ramp::mini_title); }
  Q_INVOKABLE double brandMarkStroke(double size) const { return ui::brandMarkStroke(size); }
  // kind: "filled", "outlined" or "on_image". Keys: weight, foreground, padding, fill, border
  // (transparent when none).
  Q_INVOKABLE QVariantMap capsule(const QString& kind, double height) const;
  Q_INVOKABLE QString initialOf(const QString& name) const;
  // A line holding an e-mail address in the parts that give way when it is too long (see
  // ui::addressLine). Keys: lead, kept, shortest.
  Q_INVOKABLE QVariantMap addressLine(const QString& text, const QString& address) const;
  Q_INVOKABLE QColor avatarColor(const QString& name) const;
  // The image of a system symbol in a colour ("image://kvsymbol/...").
  Q_INVOKABLE QString symbol(const QString& name, const QColor& colour) const;
  // The avatar's background for a name at a side ("image://kvavatar/...").
  Q_INVOKABLE QString avatarBackground(const QString& name, double size) const;

  // Installs the kit (the views' `Kit`) and its image providers into `engine`, and registers
  // the interface's QML types.
  void install(QQmlEngine& engine, const std::filesystem::path& resources);
  // The kit installed into `engine`.
  static Kit* create(QQmlEngine* engine, QJSEngine*);

 private:
  double font_dpi_;
};

// A system symbol from the resources' icon files ("icons/<symbol>.svg") in `colour` at `size`
// pixels; a transparent image when the symbol has no file.
QImage renderSymbol(const std::filesystem::path& icons, const QString& symbol, const QColor& colour, QSize size);

// Draws the avatar background of `name` in a square of `side` pixels, clipped to a rounded
// square of `corner` radius, with its inner border.
QImage renderAvatarBackground(const QString& name, int side, double corner);

// Blurs a 32-bit picture in place, close to a Gaussian of standard deviation `sigma` pixels
// (three box passes; edges extended).
void blurImage(QImage& image, double sigma);
// Scales the saturation of every pixel of a 32-bit picture by `factor`, keeping its luminance.
void saturateImage(QImage& image, double factor);

}  // namespace kv::ui
