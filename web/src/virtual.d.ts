declare module "virtual:velor-fonts.css";
