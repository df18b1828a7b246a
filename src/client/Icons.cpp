#include "Icons.h"

#include <QPainter>
#include <QPainterPath>

namespace {

QPixmap Draw(int id, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(2, 2, size - 4, size - 4);
    auto disc = [&](QColor fill) {
        p.setPen(QPen(fill.darker(140), 1.5));
        p.setBrush(fill);
        p.drawEllipse(box);
    };
    switch (id) {
    case 128: {
        disc(QColor(30, 90, 170));
        p.setPen(QPen(Qt::white, size / 10.0));
        p.drawLine(QPointF(size * 0.3, size * 0.5), QPointF(size * 0.7, size * 0.5));
        p.drawLine(QPointF(size * 0.55, size * 0.35), QPointF(size * 0.7, size * 0.5));
        p.drawLine(QPointF(size * 0.55, size * 0.65), QPointF(size * 0.7, size * 0.5));
        break;
    }
    case 131:
        disc(QColor(170, 170, 170));
        break;
    case 133:
        disc(QColor(40, 170, 60));
        break;
    case 134:
        disc(QColor(200, 40, 40));
        p.setPen(QPen(Qt::white, size / 8.0));
        p.drawLine(QPointF(size * 0.35, size * 0.35), QPointF(size * 0.65, size * 0.65));
        p.drawLine(QPointF(size * 0.65, size * 0.35), QPointF(size * 0.35, size * 0.65));
        break;
    default: {
        // Connecting: an arc whose start moves with the frame (132, 136, 137, 138, 139).
        int frame = id == 132 ? 0 : id - 135;
        disc(QColor(230, 230, 230));
        p.setPen(QPen(QColor(30, 90, 170), size / 8.0, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(box.adjusted(3, 3, -3, -3), (90 - frame * 72) * 16, -120 * 16);
        break;
    }
    }
    return pixmap;
}

}  // namespace

QPixmap ClientIconPixmap(int id, int size)
{
    return Draw(id, size);
}

QIcon ClientIcon(int id)
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(Draw(id, size));
    return icon;
}
