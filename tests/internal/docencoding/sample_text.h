// Russian prose shared by the detection and sidecar tests.
#pragma once

#include <string>

namespace quorvel::docencoding::testdata {

inline const std::string kRussianParagraph =
    "Вечером мы вышли из дома и долго шли по тихой улице к реке. Солнце садилось за лесом, "
    "и над водой поднимался лёгкий туман. Старый рыбак сидел на берегу и чинил свою сеть; "
    "он рассказал нам, что раньше здесь стояла мельница, а потом её разобрали на дрова. "
    "Мы слушали его до темноты, а когда вернулись домой, мама уже поставила самовар на стол.";

}  // namespace quorvel::docencoding::testdata
