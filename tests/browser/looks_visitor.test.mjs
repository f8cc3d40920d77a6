// Every page a signed-in account other than the administrator may open, shot and checked at
// both widths in both themes.
import { testRole } from "./looks.mjs";

testRole("pages of a signed-in account", "visitor");
