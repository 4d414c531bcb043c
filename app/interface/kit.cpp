#include "app/interface/kit.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QSvgRenderer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/interface/interface_window.h"
#include "platform/log.h"

namespace kv::ui {

QColor toQColor(const Rgba& colour) { return QColor::fromRgbF(colour.r, colour.g, colour.b, colour.a); }

std::filesystem::path appResourcesDir() {
  if (const char* chosen = std::getenv("KV_RESOURCES_DIR"); chosen && chosen[0] != '\0') return chosen;
  return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "resources";
}

int registerAppFonts(const std::filesystem::path& resources) {
  int loaded = 0;
  for (const auto& folder : {resources, resources / "Fonts"}) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.is_regular_file() && entry.path().extension() == ".ttf") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (QFontDatabase::addApplicationFont(QString::fromStdString(file.string())) >= 0) {
        ++loaded;
      } else {
        platform::logWarning("interface", "cannot load the font {}", file.string());
      }
    }
  }
  return loaded;
}

namespace {

QString hex(const QColor& colour) { return colour.name(QColor::HexRgb).mid(1); }

// System symbols from the resources' icon files, in the colour the id names:
// "<symbol>/<rrggbb>".
class SymbolProvider : public QQuickImageProvider {
 public:
  explicit SymbolProvider(std::filesystem::path icons) : QQuickImageProvider(Image), icons_(std::move(icons)) {}

  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    const QSize want = requested.isValid() && !requested.isEmpty() ? requested : QSize(24, 24);
    if (size) *size = want;
    return renderSymbol(icons_, id.section('/', 0, 0), QColor("#" + id.section('/', 1, 1)), want);
  }

 private:
  std::filesystem::path icons_;
};

// "<side>/<name, percent-encoded>"
class AvatarProvider : public QQuickImageProvider {
 public:
  AvatarProvider() : QQuickImageProvider(Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    int side = id.section('/', 0, 0).toInt();
    if (requested.isValid() && requested.width() > 0) side = requested.width();
    side = std::clamp(side, 1, 1024);
    const QString name = QUrl::fromPercentEncoding(id.section('/', 1).toUtf8());
    QImage image = renderAvatarBackground(name, side, 0.22 * side);
    if (size) *size = image.size();
    return image;
  }
};

// Three passes of a box blur, close to a Gaussian of standard deviation `sigma`.
void blur(QImage& image, double sigma) {
  if (sigma < 0.5) return;
  const int w = image.width(), h = image.height();
  // Box sizes for three passes (Kovesi's method).
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const int m = static_cast<int>(std::round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4)));
  std::vector<double> channels(static_cast<std::size_t>(w * h * 4)), scratch(channels.size());
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      double* px = &channels[static_cast<std::size_t>((y * w + x) * 4)];
      px[0] = qRed(row[x]);
      px[1] = qGreen(row[x]);
      px[2] = qBlue(row[x]);
      px[3] = qAlpha(row[x]);
    }
  }
  auto pass = [&](int box, bool horizontal) {
    const int r = box / 2;
    const int length = horizontal ? w : h, lines = horizontal ? h : w;
    for (int line = 0; line < lines; ++line) {
      for (int c = 0; c < 4; ++c) {
        auto at = [&](int i) -> double& {
          const int clamped = std::clamp(i, 0, length - 1);
          const int x = horizontal ? clamped : line, y = horizontal ? line : clamped;
          return channels[static_cast<std::size_t>((y * w + x) * 4 + c)];
        };
        double sum = 0;
        for (int i = -r; i <= r; ++i) sum += at(i);
        for (int i = 0; i < length; ++i) {
          const int x = horizontal ? i : line, y = horizontal ? line : i;
          scratch[static_cast<std::size_t>((y * w + x) * 4 + c)] = sum / box;
          sum += at(i + r + 1) - at(i - r);
        }
      }
    }
    channels.swap(scratch);
  };
  for (int i = 0; i < 3; ++i) {
    const int box = i < m ? lower : upper;
    pass(box, true);
    pass(box, false);
  }
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const double* px = &channels[static_cast<std::size_t>((y * w + x) * 4)];
      auto v = [](double d) { return std::clamp(static_cast<int>(std::lround(d)), 0, 255); };
      row[x] = qRgba(v(px[0]), v(px[1]), v(px[2]), v(px[3]));
    }
  }
}

// Raises the saturation of every pixel by `factor`, keeping its luminance.
void saturate(QImage& image, double factor) {
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const double r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
      const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      auto v = [&](double c) { return std::clamp(static_cast<int>(std::lround(luma + (c - luma) * factor)), 0, 255); };
      row[x] = qRgba(v(r), v(g), v(b), qAlpha(row[x]));
    }
  }
}

}  // namespace

QImage renderSymbol(const std::filesystem::path& icons, const QString& symbol, const QColor& colour, QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QFile file(QString::fromStdString((icons / (symbol.toStdString() + ".svg")).string()));
  if (!file.open(QIODevice::ReadOnly)) {
    platform::logWarning("interface", "no icon for the symbol \"{}\"", symbol.toStdString());
    return image;
  }
  QByteArray svg = file.readAll();
  svg.replace("currentColor", colour.name(QColor::HexRgb).toUtf8());
  QSvgRenderer renderer(svg);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  return image;
}

QImage renderAvatarBackground(const QString& name, int side, double corner) {
  const double u = side / 20.0;
  const QColor colour = toQColor(avatarColor(name.toStdString()));
  QImage stack(side, side, QImage::Format_ARGB32_Premultiplied);
  stack.fill(toQColor(palette::canvas));
  {
    QPainter painter(&stack);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient shine(0, 0, 0, side);
    shine.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.2));
    shine.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0));
    painter.fillRect(stack.rect(), shine);
    struct Blob {
      double x, y, b, o;
    };
    for (const Blob& blob : {Blob{16, 17, 5, 0.3}, Blob{16, 16, 2.5, 0.1}, Blob{17, 19, 2.5, 0.4}}) {
      QImage layer(side, side, QImage::Format_ARGB32);
      layer.fill(Qt::transparent);
      {
        QPainter blob_painter(&layer);
        blob_painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = colour;
        fill.setAlphaF(0.671);
        blob_painter.setPen(Qt::NoPen);
        blob_painter.setBrush(fill);
        blob_painter.drawEllipse(QPointF(blob.x * u, blob.y * u), 6 * u, 6 * u);
      }
      blur(layer, blob.b * u);
      painter.setOpacity(blob.o);
      painter.drawImage(0, 0, layer);
    }
    painter.setOpacity(1);
    QColor wash = colour;
    wash.setAlphaF(0.15);
    painter.fillRect(stack.rect(), wash);
    painter.setCompositionMode(QPainter::CompositionMode_HardLight);
    painter.fillRect(stack.rect(), QColor::fromRgbF(0.416, 0.384, 1.0, 0.1));
  }
  QImage flat = stack.convertToFormat(QImage::Format_ARGB32);
  saturate(flat, 1.5);

  QImage result(side, side, QImage::Format_ARGB32_Premultiplied);
  result.fill(Qt::transparent);
  QPainter painter(&result);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(0, 0, side, side), corner, corner);
  painter.setClipPath(shape);
  painter.drawImage(0, 0, flat);
  painter.setClipping(false);
  painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.15), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), std::max(0.0, corner - 0.5), std::max(0.0, corner - 0.5));
  return result;
}

void blurImage(QImage& image, double sigma) { blur(image, sigma); }

void saturateImage(QImage& image, double factor) { saturate(image, factor); }

Kit::Kit(double font_dpi, QObject* parent) : QObject(parent), font_dpi_(font_dpi > 0 ? font_dpi : 96) {}

QString Kit::brandFamily() const {
  return QFontDatabase::families().contains(kBrandFamily) ? QString(kBrandFamily) : QString(kFallbackFamily);
}

double Kit::pt(double size) const { return size * 72.0 / font_dpi_; }

QVariantMap Kit::capsule(const QString& kind, double height) const {
  const CapsuleKind value = kind == "filled"     ? CapsuleKind::filled
                            : kind == "on_image" ? CapsuleKind::on_image
                                                 : CapsuleKind::outlined;
  const CapsuleLook look = capsuleLook(value, height);
  return {{"weight", look.font_weight},
          {"foreground", toQColor(look.foreground)},
          {"padding", look.padding},
          {"fill", look.fill ? toQColor(*look.fill) : QColor(Qt::transparent)},
          {"border", look.border ? toQColor(*look.border) : QColor(Qt::transparent)}};
}

QString Kit::initialOf(const QString& name) const { return QString::fromStdString(ui::initialOf(name.toStdString())); }

QVariantMap Kit::addressLine(const QString& text, const QString& address) const {
  const AddressLine line = ui::addressLine(text.toStdString(), address.toStdString());
  return {{"lead", qs(line.lead)}, {"kept", qs(line.kept)}, {"shortest", qs(line.shortest)}};
}

QColor Kit::avatarColor(const QString& name) const { return toQColor(ui::avatarColor(name.toStdString())); }

QString Kit::symbol(const QString& name, const QColor& colour) const {
  return "image://kvsymbol/" + name + "/" + hex(colour);
}

QString Kit::avatarBackground(const QString& name, double size) const {
  return "image://kvavatar/" + QString::number(static_cast<int>(std::lround(size))) + "/" +
         QString::fromUtf8(QUrl::toPercentEncoding(name));
}

QPalette windowPalette() {
  const QColor canvas = toQColor(palette::canvas);
  // A translucent kit colour as it looks over the canvas.
  const auto over = [&canvas](const Rgba& colour) {
    const auto mix = [&](double top, double under) { return top * colour.a + under * (1 - colour.a); };
    return QColor::fromRgbF(static_cast<float>(mix(colour.r, canvas.redF())), static_cast<float>(mix(colour.g, canvas.greenF())),
                            static_cast<float>(mix(colour.b, canvas.blueF())));
  };
  const QColor primary = toQColor(palette::primary), accent = toQColor(palette::accent);
  const std::pair<QPalette::ColorRole, QColor> roles[] = {
      {QPalette::Window, canvas},          {QPalette::WindowText, primary},
      {QPalette::Base, over(palette::card)}, {QPalette::AlternateBase, over(palette::tile)},
      {QPalette::Text, primary},           {QPalette::Button, over(palette::tile)},
      {QPalette::ButtonText, primary},     {QPalette::BrightText, accent},
      {QPalette::Highlight, accent},       {QPalette::HighlightedText, canvas},
      {QPalette::ToolTipBase, over(palette::tile)}, {QPalette::ToolTipText, primary},
      {QPalette::PlaceholderText, toQColor(palette::tertiary)},
      {QPalette::Light, over(palette::line)}, {QPalette::Mid, over(palette::line)},
  };
  QPalette look(toQColor(palette::tile), canvas);
  for (const auto& [role, colour] : roles) {
    look.setColor(QPalette::Active, role, colour);
    look.setColor(QPalette::Inactive, role, colour);
  }
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    look.setColor(QPalette::Disabled, role, toQColor(palette::tertiary));
  }
  return look;
}

void Kit::install(QQmlEngine& engine, const std::filesystem::path& resources) {
  engine.addImageProvider("kvsymbol", new SymbolProvider(resources / "icons"));
  engine.addImageProvider("kvavatar", new AvatarProvider);
  registerInterfaceTypes();
  engine.addImportPath("qrc:/");  // the views' module, kv.interface, lies at qrc:/kv/interface
  setWindowModel(engine, this);
}

Kit* Kit::create(QQmlEngine* engine, QJSEngine*) { return windowModel<Kit>(engine); }

std::string userLocale() {
  const QLocale locale;
  return locale.language() == QLocale::C ? std::string("en_US") : locale.name().toStdString();
}

}  // namespace kv::ui
