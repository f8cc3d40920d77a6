// Every page a signed-in account other than the administrator may open, shot and checked at 1280 px
// in the light theme.
import { testRole } from "./looks.mjs";

testRole("pages of a signed-in account", "visitor", 1280, "light");
