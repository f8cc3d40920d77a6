// Every page the administrator may open, shot and checked at both widths in both themes.
import { testRole } from "./looks.mjs";

testRole("pages of the administrator", "admin");
