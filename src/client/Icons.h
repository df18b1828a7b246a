// The client's icons, drawn at start: 128 the program, 131 ready, 133 connected, 134 after an
// error, 132 and 136-139 the frames of the connecting animation.
#pragma once

#include <QIcon>
#include <QPixmap>

QIcon ClientIcon(int id);
QPixmap ClientIconPixmap(int id, int size = 32);
