/*
 * Gives the inherited slider its own list of eight image names, the last two being the same.
 */
#include "ui/controls/WNProgressSlider.h"

QStringList WNProgressSlider::imageNames() const {
    return {"ProgressLeft.png",        "ProgressMiddle.png",        "ProgressRight.png",
            "ProgressLeft-filled.png", "ProgressMiddle-filled.png", "ProgressRight-filled.png",
            "ProgressSlider.png",      "ProgressSlider.png"};
}
