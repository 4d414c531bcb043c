import QtQuick

// The illustration beside the sign-in: the brand mark on a card that fills the space it is
// given.
Item {
    id: hero
    objectName: "desktopHero"
    CardBackground {
        anchors.fill: parent
        cornerRadius: 18
    }
    BrandMark {
        anchors.centerIn: parent
        size: Math.max(24, Math.min(hero.width, hero.height) * 0.28)
        color: kit.tertiary
    }
}
