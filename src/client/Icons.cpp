#include "Icons.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

void DrawDisc(QPainter& p, const QRectF& box, QColor fill)
{
    p.setPen(QPen(fill.darker(140), 1.5));
    p.setBrush(fill);
    p.drawEllipse(box);
}

// The wizard's header picture: a PC whose screen shows a link to a box beside it.
void DrawSetupHeader(QPainter& p, int size)
{
    const double u = size / 49.0;
    p.fillRect(QRectF(0, 0, size, size), Qt::white);
    // The PC: screen, stand and foot.
    p.setPen(QPen(QColor(60, 60, 60), 1.5 * u));
    p.setBrush(QColor(30, 90, 170));
    p.drawRoundedRect(QRectF(3 * u, 6 * u, 28 * u, 21 * u), 2 * u, 2 * u);
    p.setBrush(QColor(120, 120, 120));
    p.drawRect(QRectF(14 * u, 27 * u, 6 * u, 5 * u));
    p.drawRect(QRectF(9 * u, 32 * u, 16 * u, 3 * u));
    // The box on the office network.
    p.setBrush(QColor(235, 140, 30));
    p.drawRoundedRect(QRectF(34 * u, 30 * u, 12 * u, 15 * u), 1.5 * u, 1.5 * u);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 200, 80));
    p.drawEllipse(QPointF(40 * u, 34 * u), 1.5 * u, 1.5 * u);
    // The cable between them.
    p.setPen(QPen(QColor(60, 60, 60), 2 * u, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath cable(QPointF(25 * u, 35 * u));
    cable.cubicTo(QPointF(28 * u, 42 * u), QPointF(32 * u, 42 * u), QPointF(34 * u, 38 * u));
    p.drawPath(cable);
    // A check mark on the screen: the PC gets set up.
    p.setPen(QPen(Qt::white, 2.5 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(10 * u, 17 * u), QPointF(15 * u, 22 * u), QPointF(24 * u, 11 * u)}));
}

// The key file of the key export page: a golden key on a sheet.
void DrawKeyFile(QPainter& p, int size)
{
    const double u = size / 32.0;
    p.setPen(QPen(QColor(120, 120, 120), 1 * u));
    p.setBrush(Qt::white);
    QPolygonF sheet({QPointF(5 * u, 2 * u), QPointF(21 * u, 2 * u), QPointF(27 * u, 8 * u), QPointF(27 * u, 30 * u),
                     QPointF(5 * u, 30 * u)});
    p.drawPolygon(sheet);
    const QColor gold(205, 160, 30);
    p.setPen(QPen(gold.darker(150), 1 * u));
    p.setBrush(gold);
    p.drawEllipse(QPointF(12 * u, 13 * u), 5 * u, 5 * u);
    p.drawRect(QRectF(15 * u, 12 * u, 9 * u, 2.5 * u));
    p.drawRect(QRectF(19 * u, 14 * u, 2 * u, 3.5 * u));
    p.drawRect(QRectF(22 * u, 14 * u, 2 * u, 2.5 * u));
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12 * u, 13 * u), 1.8 * u, 1.8 * u);
}

QPixmap Draw(int id, int size)
{
    // The header picture is a 24-bit bitmap: no transparency.
    QImage image(size, size, id == 143 ? QImage::Format_RGB888 : QImage::Format_ARGB32_Premultiplied);
    image.fill(id == 143 ? Qt::white : Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(2, 2, size - 4, size - 4);
    switch (id) {
    case 128: {
        DrawDisc(p, box, QColor(30, 90, 170));
        p.setPen(QPen(Qt::white, size / 10.0));
        p.drawLine(QPointF(size * 0.3, size * 0.5), QPointF(size * 0.7, size * 0.5));
        p.drawLine(QPointF(size * 0.55, size * 0.35), QPointF(size * 0.7, size * 0.5));
        p.drawLine(QPointF(size * 0.55, size * 0.65), QPointF(size * 0.7, size * 0.5));
        break;
    }
    case 130:
        DrawKeyFile(p, size);
        break;
    case 131:
        DrawDisc(p, box, QColor(170, 170, 170));
        break;
    case 133:
        DrawDisc(p, box, QColor(40, 170, 60));
        break;
    case 134:
        DrawDisc(p, box, QColor(200, 40, 40));
        p.setPen(QPen(Qt::white, size / 8.0));
        p.drawLine(QPointF(size * 0.35, size * 0.35), QPointF(size * 0.65, size * 0.65));
        p.drawLine(QPointF(size * 0.65, size * 0.35), QPointF(size * 0.35, size * 0.65));
        break;
    case 132:
    case 136:
    case 137:
    case 138:
    case 139: {
        // Connecting: an arc whose start moves with the frame.
        int frame = id == 132 ? 0 : id - 135;
        DrawDisc(p, box, QColor(230, 230, 230));
        p.setPen(QPen(QColor(30, 90, 170), size / 8.0, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(box.adjusted(3, 3, -3, -3), (90 - frame * 72) * 16, -120 * 16);
        break;
    }
    case 143:
        DrawSetupHeader(p, size);
        break;
    default:
        break;  // no such image: nothing is drawn
    }
    p.end();
    return QPixmap::fromImage(image);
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
