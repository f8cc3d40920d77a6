// Every page a signed-in account other than the administrator may open, shot and checked at 390 px
// in the dark theme.
import { testRole } from "./looks.mjs";

testRole("pages of a signed-in account", "visitor", 390, "dark");
