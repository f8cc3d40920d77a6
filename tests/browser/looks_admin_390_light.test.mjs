// Every page the administrator may open, shot and checked at 390 px in the light theme.
import { testRole } from "./looks.mjs";

testRole("pages of the administrator", "admin", 390, "light");
