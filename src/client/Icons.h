// The client's icons, drawn at start: 128 the program, 131 ready, 133 connected, 134 after an
// error, 132 and 136-139 the frames of the connecting animation, 130 the key file of the key
// export page, 143 the setup wizard's header bitmap (opaque, 24 bits). Other ids draw nothing.
#pragma once

#include <QIcon>
#include <QPixmap>

QIcon ClientIcon(int id);
QPixmap ClientIconPixmap(int id, int size = 32);
