(component $C (type $R (resource (rep i32)))
    (type $Rec (record (field "h" (own $R))))
    (component (alias outer $C $Rec (type $a)))
  )
