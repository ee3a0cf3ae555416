// The song position slider: the volume slider with its own images, and a
// drag that reports only when the knob is released (one position request
// per drag). GUI thread only.
#pragma once

#include "ui/controls/WNVolumeSlider.h"

class WNProgressSlider : public WNVolumeSlider {
    Q_OBJECT
  public:
    using WNVolumeSlider::WNVolumeSlider;

  protected:
    QStringList imageNames() const override;
    bool reportsWhileDragging() const override { return false; }
};
